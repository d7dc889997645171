#include "remote/permessi.h"

#include <charconv>
#include <map>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "remote/comandi_raggruppati.h"

namespace ormeggio::permessi {

namespace {


bool e_collegamento(unsigned modo) { return (modo & 0170000) == 0120000; }

}  // namespace

// Il percorso (e con tutto il suo albero se non solo_partenza) con un find.
std::optional<Fotografia> _trova(Remoto& r, const std::string& percorso, bool solo_partenza);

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

// Se l'utente SSH non vede il file (un sito di root), lo vede sudo: senza
// questa seconda via un 600 sul .env di un sito di root non si potrebbe annullare.
Fotografia _permessi_di(Remoto& r, const std::string& percorso) {
    try {
        // stat, non lstat: chmod di un collegamento cambia la destinazione.
        if (r.sftp) return {{percorso, r.sftp->stat(percorso).modo & 0777u}};
    } catch (...) {
    }
    return _trova(r, percorso, true).value_or(Fotografia{});
}

// I collegamenti dentro l'albero non si fotografano: chmod -R non li segue, e un
// chmod sul collegamento al ripristino cambierebbe la destinazione, che magari
// sta fuori dall'albero e non era stata toccata. Il punto di partenza invece si
// segue (find -H), come lo segue chmod: si fotografa la destinazione.
std::optional<Fotografia> _cammina_permessi_find(Remoto& r, const std::string& percorso) {
    return _trova(r, percorso, false);
}

std::optional<Fotografia> _trova(Remoto& r, const std::string& percorso, bool solo_partenza) {
    std::string partenza = !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
    auto esito = r._esegui_grezzo("find -H " + q(partenza) +
                                      (solo_partenza ? " -maxdepth 0" : "") + " -printf '%y %m %p\\0'",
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
        std::string_view p = record.substr(spazio + 1);
        if (p.empty() || tipo == 'l') continue;
        unsigned modo = 0;
        auto [fine_numero, ec] =
            std::from_chars(modo_testo.data(), modo_testo.data() + modo_testo.size(), modo, 8);
        if (ec != std::errc() || fine_numero != modo_testo.data() + modo_testo.size()) continue;
        std::string voce(p);
        // Il prefisso aggiunto per un nome che comincia con "-" non fa parte del percorso.
        if (partenza != percorso) voce.erase(0, 2);
        f.emplace_back(std::move(voce), modo & 0777u);
    }
    return f;
}

Fotografia _cammina_permessi_sftp(Remoto& r, const std::string& percorso) {
    if (!r.sftp) throw std::runtime_error(t("canale SFTP non aperto"));
    Fotografia f;
    auto partenza = r.sftp->stat(percorso);
    f.emplace_back(percorso, partenza.modo & 0777u);
    if (!partenza.e_cartella()) return f;
    // In profondità, nell'ordine dell'elenco.
    std::function<void(const std::string&)> visita = [&](const std::string& cartella) {
        for (const auto& v : r.sftp->elenca(cartella)) {
            if (e_collegamento(v.modo)) continue;
            std::string p = unisci(cartella, v.nome);
            f.emplace_back(p, v.modo & 0777u);
            if (v.e_cartella()) visita(p);
        }
    };
    visita(percorso);
    return f;
}

Fotografia _cammina_permessi(Remoto& r, const std::string& percorso) {
    if (auto f = _cammina_permessi_find(r, percorso)) return std::move(*f);
    return _cammina_permessi_sftp(r, percorso);
}

// Ogni gruppo resta un suo chmod con il suo esito; molti gruppi viaggiano in
// pochi comandi con sudo.
std::vector<std::string> _chmod_molti(Remoto& r, const std::vector<std::string>& percorsi,
                                      const std::string& modo_octal_str) {
    std::vector<std::string> passi;
    std::vector<size_t> misure;
    for (size_t i = 0; i < percorsi.size(); i += _MAX_PERCORSI_PER_COMANDO) {
        std::string comando = "chmod " + modo_octal_str + " --";
        size_t n = 0;
        for (size_t k = i; k < std::min(percorsi.size(), i + _MAX_PERCORSI_PER_COMANDO); ++k, ++n)
            comando += " " + q(percorsi[k]);
        passi.push_back(std::move(comando));
        misure.push_back(n);
    }
    auto esiti = esegui_raggruppati(r, passi);
    std::vector<std::string> errori;
    for (size_t g = 0; g < esiti.size(); ++g) {
        std::optional<std::string> errore = esiti[g].errore;
        if (!errore && esiti[g].codice != 0) {
            std::string testo(senza_spazi(utf8_valido(esiti[g].uscita)));
            errore = testo.empty()
                         ? t("uscita {codice}", {{"codice", std::to_string(esiti[g].codice)}})
                         : testo;
        }
        if (errore)
            errori.push_back(t("gruppo di {n} elementi", {{"n", std::to_string(misure[g])}}) +
                             " (modo " + modo_octal_str + "): " + *errore);
    }
    return errori;
}

std::vector<std::string> esegui_chmod(Remoto& r, const std::vector<std::string>& percorsi,
                                      unsigned modo, bool ricorsivo) {
    Fotografia fotografia;
    try {
        for (const auto& p : percorsi) {
            Fotografia parte = ricorsivo ? _cammina_permessi(r, p) : _permessi_di(r, p);
            fotografia.insert(fotografia.end(), std::make_move_iterator(parte.begin()),
                              std::make_move_iterator(parte.end()));
        }
    } catch (...) {
        fotografia.clear();
    }
    std::vector<std::string> errori;
    const std::string testo = testo_modo(modo);
    for (const auto& p : percorsi)
        if (auto e = r._chmod_uno(p, testo, ricorsivo)) errori.push_back(std::move(*e));
    if (errori.empty() && !fotografia.empty())
        r._ultimo_snapshot_permessi.store(
            std::make_shared<const Fotografia>(std::move(fotografia)));
    return errori;
}

std::vector<std::string> esegui_chown(Remoto& r, const std::vector<std::string>& percorsi,
                                      const std::string& proprietario) {
    std::vector<std::string> errori;
    for (const auto& p : percorsi)
        if (auto e = r._chown_uno(p, proprietario, true)) errori.push_back(std::move(*e));
    return errori;
}

std::vector<std::string> ripristina(Remoto& r) {
    auto fotografia = r._ultimo_snapshot_permessi.load();
    std::vector<std::string> errori;
    if (fotografia) {
        std::vector<std::string> ordine;
        std::map<std::string, std::vector<std::string>> per_modo;
        for (const auto& [p, modo] : *fotografia) {
            std::string testo = testo_modo(modo);
            auto [it, nuovo] = per_modo.try_emplace(testo);
            if (nuovo) ordine.push_back(testo);
            it->second.push_back(p);
        }
        for (const auto& modo : ordine) {
            auto e = _chmod_molti(r, per_modo[modo], modo);
            errori.insert(errori.end(), e.begin(), e.end());
        }
    }
    r._ultimo_snapshot_permessi.store(nullptr);
    return errori;
}

}  // namespace ormeggio::permessi
