/*
 * Compares a local tree with a remote one. Both walks run at once, and excluded paths are then
 * dropped. The comparison asks for digests only for the paths it needs. Each resulting difference
 * is then filled with sizes, modification times and the server digest, taken from the maps that
 * the walks and the hashing produced. The atteso_* helpers turn a difference into what a transfer
 * should find at its destination.
 */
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
    // The remote walk and the remote hashing both run their server commands through this one
    // wrapper over the engine.
    Esegui esegui = [&motore](const std::string& c, double t) { return motore.esegui_lettura(c, t); };
    // I due cammini insieme: quello remoto è quasi tutto attesa del server.
    decltype(cammina_locale(locale, modelli, avanzamento)) lato_locale;
    decltype(cammina_remoto(*motore.sftp, remoto, modelli, esegui, avanzamento)) lato_remoto;
    // Le ultime modifiche: la finestra mostra quale lato è più recente, e il
    // trasferimento non sostituisce un file cambiato dopo l'analisi.
    MappaTempi tempi_locali, tempi_remoti;
    // Index 0 walks the server and index 1 the local disk, each on its own thread. If either
    // throws, the other still finishes, and the first exception propagates out of
    // analizza_cartelle.
    in_parallelo(2, 2, [&](size_t i) {
        if (i == 0)
            lato_remoto = cammina_remoto(*motore.sftp, remoto, modelli, esegui, avanzamento,
                                         &tempi_remoti);
        else
            lato_locale = cammina_locale(locale, modelli, avanzamento, &tempi_locali);
    });
    auto& [mappa_locale, avvisi_locali] = lato_locale;
    auto& [mappa_remota, avvisi_remoti] = lato_remoto;
    avvisi.insert(avvisi.end(), avvisi_locali.begin(), avvisi_locali.end());
    avvisi.insert(avvisi.end(), avvisi_remoti.begin(), avvisi_remoti.end());
    if (!esclusioni.empty()) {
        std::erase_if(avvisi, [&](const Avviso& a) { return escluso(a.percorso, esclusioni); });
        // Only a path that is excluded and present on both sides with equal values in the two maps
        // is dropped. A path present on one side only, or differing, stays listed.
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
    // The hash lambdas capture by reference: they write into avvisi and impronte_remote, which
    // must stay alive while confronta calls them.
    MappaHash impronte_remote;
    FunzioneHash hash_rem = [&](const std::vector<std::string>& percorsi) {
        impronte_remote = hash_remoti(*motore.sftp, remoto, percorsi, esegui, avanzamento);
        return impronte_remote;
    };
    // The starting side goes first, so the differences are the files new or changed there; the
    // other side's map and digests serve as the reference.
    auto differenze = verso_remoto
                          ? confronta(mappa_locale, mappa_remota, hash_loc, hash_rem, &avvisi)
                          : confronta(mappa_remota, mappa_locale, hash_rem, hash_loc, &avvisi);
    for (auto& d : differenze) {
        if (auto it = mappa_locale.find(d.percorso); it != mappa_locale.end())
            d.dimensione_locale = it->second;
        if (auto it = mappa_remota.find(d.percorso); it != mappa_remota.end())
            d.dimensione_remota = it->second;
        if (auto it = tempi_locali.find(d.percorso); it != tempi_locali.end())
            d.modifica_locale = it->second;
        if (auto it = tempi_remoti.find(d.percorso); it != tempi_remoti.end())
            d.modifica_remota = it->second;
        // Only paths whose remote digest was requested get impronta_remota; all others leave it
        // unset.
        if (auto it = impronte_remote.find(d.percorso); it != impronte_remote.end())
            d.impronta_remota = it->second;
    }
    return {std::move(differenze), std::move(avvisi)};
}

std::optional<Atteso> atteso_in_locale(const Differenza& d) {
    Atteso a;
    // Example: no local size but a remote one means the download creates the file, so an absent
    // file is expected. Neither size means nothing is known.
    if (!d.dimensione_locale) {
        if (!d.dimensione_remota) return std::nullopt;
        a.assente = true;
        return a;
    }
    // A present file without a recorded time gives no expectation at all rather than a partial
    // one.
    if (!d.modifica_locale) return std::nullopt;
    a.dimensione = *d.dimensione_locale;
    a.modificato = *d.modifica_locale;
    return a;
}

std::optional<Atteso> atteso_sul_server(const Differenza& d) {
    Atteso a;
    if (!d.dimensione_remota) {
        // Nuovo per l'analisi solo se il lato remoto è stato letto davvero.
        if (!d.dimensione_locale) return std::nullopt;
        a.assente = true;
        return a;
    }
    if (!d.modifica_remota) return std::nullopt;
    a.dimensione = *d.dimensione_remota;
    a.modificato = *d.modifica_remota;
    a.impronta = d.impronta_remota;
    return a;
}

}  // namespace ormeggio
