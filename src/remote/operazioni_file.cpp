/*
 * Wraps three server operations: status of many paths, creating a folder and renaming. Each
 * EsitoVoce becomes either a user-facing error text or a parsed StatoFile. Names are checked
 * locally before any request is sent.
 */
#include "remote/operazioni_file.h"

#include <cstdlib>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"

namespace ormeggio::operazioni_file {

// Rejects empty, ".", "..", any slash and any NUL byte; nullopt means the name is usable.
TestoErrore nome_non_valido(const std::string& nome) {
    if (nome.empty() || nome == "." || nome == ".." || nome.find('/') != std::string::npos ||
        nome.find('\0') != std::string::npos)
        return t("{nome}: nome non valido", {{"nome", utf8_valido(nome)}});
    return std::nullopt;
}

// Returns one EsitoStato per path, in order. An absent path stays with neither state nor error, so
// callers can tell "not there" from a failure.
std::vector<EsitoStato> stato_molti(Remoto& r, const std::vector<std::string>& percorsi) {
    std::vector<EsitoStato> esiti(percorsi.size());
    if (percorsi.empty()) return esiti;
    auto risposta = r.operazioni().stato(percorsi);
    for (size_t i = 0; i < percorsi.size(); ++i) {
        auto& e = esiti[i];
        if (risposta.guasto) {
            e.errore = *risposta.guasto;
            continue;
        }
        const EsitoVoce& v = risposta.voci[i];
        if (v.passo == Passo::assente) continue;
        if (v.passo == Passo::sconosciuto) {
            e.errore = t("esito mancante");
            continue;
        }
        if (v.passo != Passo::ok) {
            e.errore = testo_per_utente(v.testo);
            continue;
        }
        // "dimensione data impronta"
        const auto a = v.testo.find(' ');
        const auto b = a == std::string::npos ? a : v.testo.find(' ', a + 1);
        if (b == std::string::npos || v.testo.size() - b - 1 != 64) {
            e.errore = t("risposta non valida dal server");
            continue;
        }
        StatoFile s;
        s.dimensione = std::strtoull(v.testo.substr(0, a).c_str(), nullptr, 10);
        s.modificato = std::strtoll(v.testo.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
        s.sha256 = v.testo.substr(b + 1);
        e.stato = s;
    }
    return esiti;
}

TestoErrore nuova_cartella(Remoto& r, const std::string& percorso) {
    // Only the last component is validated; the parent part of the path is passed as given.
    if (auto e = nome_non_valido(ultimo_componente(percorso))) return e;
    // La stessa operazione che prepara le cartelle di un caricamento: la cartella
    // nasce 700 e prende sul suo descrittore gli attributi del genitore.
    auto risposta = r.operazioni().cartelle({percorso});
    if (risposta.guasto) return risposta.guasto;
    const std::string mostrato = utf8_valido(percorso);
    const EsitoVoce& v = risposta.voci.front();
    switch (v.passo) {
        case Passo::creata: return std::nullopt;
        // An existing folder and a non-folder both count as "already exists" and are never
        // replaced.
        case Passo::esiste:
        case Passo::non_cartella:
            return t("{nome} esiste già: non lo sostituisco", {{"nome", mostrato}});
        // The attributi outcome returns the server text after the translated "attributi non
        // applicati" prefix.
        case Passo::attributi: return t("attributi non applicati") + ": " + testo_per_utente(v.testo);
        case Passo::sconosciuto: return t("esito mancante");
        default:
            return t("Creazione della cartella {percorso} non riuscita: {e}",
                     {{"percorso", mostrato}, {"e", testo_per_utente(v.testo)}});
    }
}

TestoErrore rinomina(Remoto& r, const std::string& percorso, const Identita& identita,
                     const std::string& nuovo_nome) {
    // Only the new name is checked here; the path and identity go to the server unchanged.
    if (auto e = nome_non_valido(nuovo_nome)) return e;
    auto risposta = r.operazioni().rinomina(percorso, identita, nuovo_nome);
    if (risposta.guasto) return risposta.guasto;
    const EsitoVoce& v = risposta.voci.front();
    if (v.passo == Passo::ok) return std::nullopt;
    if (v.passo == Passo::sconosciuto) return t("esito mancante");
    return testo_per_utente(v.testo);
}

}  // namespace ormeggio::operazioni_file
