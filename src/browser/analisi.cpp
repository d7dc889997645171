#include "browser/analisi.h"

#include "base/in_parallelo.h"
#include "compare/camminatori.h"
#include "compare/camminatori_remoti.h"
#include "compare/differenze.h"
#include "compare/esclusioni.h"

namespace ormeggio {

std::pair<std::vector<Differenza>, std::vector<Avviso>> analizza_cartelle(
    Remoto& motore, const std::string& locale, const std::string& remoto, const Modelli& modelli,
    bool verso_remoto, const Avanzamento& avanzamento, const Modelli& esclusioni) {
    std::vector<Avviso> avvisi;
    Esegui esegui = [&motore](const std::string& c, double t) { return motore.esegui_lettura(c, t); };
    // I due cammini insieme: quello remoto è quasi tutto attesa del server.
    decltype(cammina_locale(locale, modelli, avanzamento)) lato_locale;
    decltype(cammina_remoto(*motore.sftp, remoto, modelli, esegui, avanzamento)) lato_remoto;
    in_parallelo(2, 2, [&](size_t i) {
        if (i == 0)
            lato_remoto = cammina_remoto(*motore.sftp, remoto, modelli, esegui, avanzamento);
        else
            lato_locale = cammina_locale(locale, modelli, avanzamento);
    });
    auto& [mappa_locale, avvisi_locali] = lato_locale;
    auto& [mappa_remota, avvisi_remoti] = lato_remoto;
    avvisi.insert(avvisi.end(), avvisi_locali.begin(), avvisi_locali.end());
    avvisi.insert(avvisi.end(), avvisi_remoti.begin(), avvisi_remoti.end());
    if (!esclusioni.empty()) {
        std::erase_if(avvisi, [&](const Avviso& a) { return escluso(a.percorso, esclusioni); });
        for (auto it = mappa_locale.begin(); it != mappa_locale.end();) {
            auto r = mappa_remota.find(it->first);
            if (r != mappa_remota.end() && r->second == it->second &&
                escluso(it->first, esclusioni)) {
                mappa_remota.erase(r);
                it = mappa_locale.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Nessuna impronta adesso: confronta chiede solo i file di uguale dimensione,
    // tutti insieme per lato, e il server li calcola in pochi comandi.
    FunzioneHash hash_loc = [&](const std::vector<std::string>& percorsi) {
        return hash_locali(locale, percorsi, avanzamento, &avvisi);
    };
    FunzioneHash hash_rem = [&](const std::vector<std::string>& percorsi) {
        return hash_remoti(*motore.sftp, remoto, percorsi, esegui, avanzamento);
    };
    auto differenze = verso_remoto
                          ? confronta(mappa_locale, mappa_remota, hash_loc, hash_rem, &avvisi)
                          : confronta(mappa_remota, mappa_locale, hash_rem, hash_loc, &avvisi);
    return {std::move(differenze), std::move(avvisi)};
}

}  // namespace ormeggio
