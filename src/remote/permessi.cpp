#include "remote/permessi.h"

#include <charconv>
#include <map>
#include <unordered_map>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"

namespace ormeggio::permessi {

namespace {


bool e_collegamento(unsigned modo) { return (modo & 0170000) == 0120000; }

// SFTP non dà l'inode: il solo tipo (ammesso solo senza sudo).
Identita identita_sftp(unsigned modo) { return {0, 0, tipo_da_modo(modo)}; }

}  // namespace

// I percorsi (e con tutto il loro albero se non solo_partenza) con un find solo.
std::optional<Fotografia> _trova(Remoto& r, const std::vector<std::string>& percorsi,
                                 bool solo_partenza);

bool pericoloso(unsigned modo) {
    for (unsigned m : _MODI_PERICOLOSI)
        if (m == modo) return true;
    return false;
}

std::string testo_modo(unsigned modo) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", modo);
    return buf;
}

// Con find (con sudo se c'è) l'identità di ogni voce è completa; SFTP, che non
// dà l'inode, solo senza sudo: con sudo il ripristino non toccherebbe una voce
// indicata con il solo tipo.
Fotografia _permessi_di(Remoto& r, const std::string& percorso) {
    if (auto f = _trova(r, {percorso}, true)) return std::move(*f);
    if (r.sudo_disponibile() || !r.sftp) return {};
    try {
        auto a = r.sftp->lstat(percorso);
        if (e_collegamento(a.modo)) return {};
        Fotografia f{{percorso, a.modo & 0777u}};
        f.identita.push_back(identita_sftp(a.modo));
        return f;
    } catch (...) {
    }
    return {};
}

// I collegamenti dentro l'albero non si fotografano: il cambio non li segue, e
// un chmod sul collegamento al ripristino cambierebbe la destinazione, che magari
// sta fuori dall'albero e non era stata toccata. Un punto di partenza che è un
// collegamento il cambio lo rifiuta: la sua fotografia non serve a nessuno.
std::optional<Fotografia> _cammina_permessi_find(Remoto& r, const std::string& percorso) {
    return _trova(r, {percorso}, false);
}

std::optional<Fotografia> _trova(Remoto& r, const std::vector<std::string>& percorsi,
                                 bool solo_partenza) {
    // find non accetta "--": un percorso relativo che inizia con "-" sarebbe un'opzione.
    std::string comando = "find -H";
    for (const auto& p : percorsi) comando += " " + q(!p.empty() && p.front() == '-' ? "./" + p : p);
    auto esito = r._esegui_grezzo(comando + (solo_partenza ? " -maxdepth 0" : "") +
                                      " -printf '%y %m %D:%i %p\\0'",
                                  true, 0, std::string("fotografia permessi"));
    if (esito.errore) return std::nullopt;
    Fotografia f;
    std::string_view uscita = esito.uscita;
    size_t inizio = 0;
    while (inizio < uscita.size()) {
        size_t fine = uscita.find('\0', inizio);
        if (fine == std::string_view::npos) fine = uscita.size();
        std::string_view record = uscita.substr(inizio, fine - inizio);
        inizio = fine + 1;
        if (record.size() < 2 || record[1] != ' ') continue;
        const char tipo = record[0];
        record.remove_prefix(2);
        size_t spazio = record.find(' ');
        if (spazio == std::string_view::npos) continue;
        std::string_view modo_testo = record.substr(0, spazio);
        record.remove_prefix(spazio + 1);
        const size_t spazio_id = record.find(' ');
        if (spazio_id == std::string_view::npos) continue;
        auto id = Identita::da_testo(std::string(record.substr(0, spazio_id)) + ":" +
                                     static_cast<char>(tipo_da_find(tipo)));
        std::string_view p = record.substr(spazio_id + 1);
        if (p.empty() || tipo == 'l' || !id || !id->nota()) continue;
        unsigned modo = 0;
        auto [fine_numero, ec] =
            std::from_chars(modo_testo.data(), modo_testo.data() + modo_testo.size(), modo, 8);
        if (ec != std::errc() || fine_numero != modo_testo.data() + modo_testo.size()) continue;
        std::string voce(p);
        // Il prefisso aggiunto per un nome che comincia con "-" non fa parte del percorso.
        if (voce.starts_with("./-")) voce.erase(0, 2);
        f.emplace_back(std::move(voce), modo & 0777u);
        f.identita.push_back(*id);
    }
    return f;
}

Fotografia _cammina_permessi_sftp(Remoto& r, const std::string& percorso) {
    if (!r.sftp) throw std::runtime_error(t("canale SFTP non aperto"));
    Fotografia f;
    auto partenza = r.sftp->lstat(percorso);
    if (e_collegamento(partenza.modo)) return f;
    f.emplace_back(percorso, partenza.modo & 0777u);
    f.identita.push_back(identita_sftp(partenza.modo));
    if (!partenza.e_cartella()) return f;
    // In profondità, nell'ordine dell'elenco.
    std::function<void(const std::string&)> visita = [&](const std::string& cartella) {
        for (const auto& v : r.sftp->elenca(cartella)) {
            if (e_collegamento(v.modo)) continue;
            std::string p = unisci(cartella, v.nome);
            f.emplace_back(p, v.modo & 0777u);
            f.identita.push_back(identita_sftp(v.modo));
            if (v.e_cartella()) visita(p);
        }
    };
    visita(percorso);
    return f;
}

Fotografia _cammina_permessi(Remoto& r, const std::string& percorso) {
    if (auto f = _cammina_permessi_find(r, percorso)) return std::move(*f);
    if (r.sudo_disponibile()) throw std::runtime_error(t("find non funziona sul server"));
    return _cammina_permessi_sftp(r, percorso);
}

namespace {

std::vector<std::string> percorsi_di(const std::vector<VoceScelta>& voci) {
    std::vector<std::string> p;
    p.reserve(voci.size());
    for (const auto& v : voci) p.push_back(v.percorso);
    return p;
}

}  // namespace

std::vector<std::string> esegui_chmod(Remoto& r, const std::vector<VoceScelta>& voci,
                                      unsigned modo, bool ricorsivo, Lavoro* lavoro) {
    const auto percorsi = percorsi_di(voci);
    // Tutta la selezione in un find; se non riesce (una voce sparita, find
    // mancante) voce per voce, anche con il canale SFTP.
    Fotografia fotografia = _trova(r, percorsi, !ricorsivo).value_or(Fotografia{});
    if (fotografia.empty()) try {
        for (const auto& p : percorsi) {
            Fotografia parte = ricorsivo ? _cammina_permessi(r, p) : _permessi_di(r, p);
            fotografia.insert(fotografia.end(), std::make_move_iterator(parte.begin()),
                              std::make_move_iterator(parte.end()));
            fotografia.identita.insert(fotografia.identita.end(), parte.identita.begin(),
                                       parte.identita.end());
        }
    } catch (...) {
        fotografia.clear();
        fotografia.identita.clear();
    }
    if (lavoro)
        lavoro->aggiungi(!fotografia.empty() ? fotografia.size()
                         : ricorsivo         ? r.conta_voci(percorsi, true).value_or(0)
                                             : percorsi.size());
    // Tutte le voci in una richiesta, ognuna solo se è ancora quella elencata;
    // nessuna attraverso un collegamento.
    std::vector<VoceDaCambiare> cambi;
    for (const auto& v : voci) cambi.push_back({v.percorso, v.identita, "", "", testo_modo(modo), ricorsivo});
    auto errori = r.attributi_molti(cambi, lavoro);
    // Annullato: i contatori sono indietro di ciò che il server ha fatto nell'ultimo
    // istante; quante voci sono cambiate lo dice il confronto con la fotografia.
    if (Lavoro::annullato(lavoro) && !fotografia.empty())
        if (auto dopo = _trova(r, percorsi, !ricorsivo)) {
            std::unordered_map<std::string, unsigned> prima;
            for (const auto& [p, m] : fotografia) prima.emplace(p, m);
            uint64_t cambiate = 0;
            for (const auto& [p, m] : *dopo)
                if (auto it = prima.find(p); it != prima.end() && it->second != m) ++cambiate;
            lavoro->file_fatti = cambiate;
        }
    if ((errori.empty() || Lavoro::annullato(lavoro)) && !fotografia.empty())
        r._ultimo_snapshot_permessi.store(
            std::make_shared<const Fotografia>(std::move(fotografia)));
    return errori;
}

std::vector<std::string> esegui_chown(Remoto& r, const std::vector<VoceScelta>& voci,
                                      const std::string& proprietario, Lavoro* lavoro) {
    const size_t k = proprietario.find(':');
    const std::string utente = proprietario.substr(0, k);
    const std::string gruppo = k == std::string::npos ? "" : proprietario.substr(k + 1);
    if (lavoro) lavoro->aggiungi(r.conta_voci(percorsi_di(voci), true).value_or(0));
    std::vector<VoceDaCambiare> cambi;
    for (const auto& v : voci) cambi.push_back({v.percorso, v.identita, utente, gruppo, "", true});
    return r.attributi_molti(cambi, lavoro);
}

// Ogni voce torna al suo modo solo se è ancora quella fotografata (stesso
// dispositivo e inode, non un collegamento): le altre si segnalano. Tutto in una
// richiesta; i modi diversi sono voci diverse della stessa richiesta.
std::vector<std::string> ripristina(Remoto& r, Lavoro* lavoro) {
    auto fotografia = r._ultimo_snapshot_permessi.load();
    std::vector<std::string> errori;
    if (fotografia && !fotografia->empty()) {
        if (lavoro) lavoro->aggiungi(fotografia->size());
        std::map<std::string, std::vector<size_t>> per_modo;
        std::vector<std::string> ordine;
        for (size_t i = 0; i < fotografia->size(); ++i) {
            std::string testo = testo_modo((*fotografia)[i].second);
            auto [it, nuovo] = per_modo.try_emplace(testo);
            if (nuovo) ordine.push_back(testo);
            it->second.push_back(i);
        }
        // Un modo per richiesta, le richieste insieme; gli errori nell'ordine dei modi.
        std::vector<std::vector<std::string>> per_richiesta(ordine.size());
        in_parallelo(ordine.size(), ordine.size(), [&](size_t k) {
            std::vector<VoceDaCambiare> cambi;
            for (size_t i : per_modo.at(ordine[k]))
                cambi.push_back({(*fotografia)[i].first,
                                 i < fotografia->identita.size() ? fotografia->identita[i]
                                                                 : Identita{},
                                 "", "", ordine[k], false});
            per_richiesta[k] = r.attributi_molti(cambi, lavoro);
        });
        for (auto& e : per_richiesta) errori.insert(errori.end(), e.begin(), e.end());
    }
    // Un ripristino annullato a metà si può rifare: rimettere un modo già rimesso non cambia nulla.
    if (Lavoro::annullato(lavoro)) return errori;
    r._ultimo_snapshot_permessi.store(nullptr);
    return errori;
}

}  // namespace ormeggio::permessi
