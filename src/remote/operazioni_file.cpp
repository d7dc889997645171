#include "remote/operazioni_file.h"

#include <cstdlib>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"

namespace ormeggio::operazioni_file {

namespace {

std::string motivo_di(const RispostaAgente& r) {
    if (!r.codice) return r.guasto.value_or("");
    std::string m(senza_spazi(utf8_valido(r.errori)));
    return m.empty() ? t("uscita {codice}", {{"codice", std::to_string(*r.codice)}}) : m;
}

}  // namespace

TestoErrore nome_non_valido(const std::string& nome) {
    if (nome.empty() || nome == "." || nome == ".." || nome.find('/') != std::string::npos ||
        nome.find('\0') != std::string::npos)
        return t("{nome}: nome non valido", {{"nome", utf8_valido(nome)}});
    return std::nullopt;
}

std::vector<EsitoStato> stato_molti(Remoto& r, const std::vector<std::string>& percorsi) {
    std::vector<EsitoStato> esiti(percorsi.size());
    if (percorsi.empty()) return esiti;
    std::vector<std::string> argomenti{"stato"};
    std::string descrizione = "sha256sum --";
    for (size_t i = 0; i < percorsi.size(); ++i) {
        argomenti.push_back(percorsi[i]);
        if (i < 20) descrizione += " " + q(percorsi[i]);
    }
    auto risposta = r.chiedi_agente(argomenti, descrizione, std::string("stato"));
    std::vector<bool> visto(percorsi.size(), false);
    if (risposta.codice && *risposta.codice == 0) {
        for (const auto& rec : record_agente(risposta.uscita)) {
            if (rec.indice >= percorsi.size()) continue;
            visto[rec.indice] = true;
            auto& e = esiti[rec.indice];
            if (rec.passo == "assente") continue;
            if (rec.passo != "ok") {
                e.errore = testo_agente(rec.testo);
                continue;
            }
            // "dimensione data impronta"
            const auto a = rec.testo.find(' ');
            const auto b = a == std::string::npos ? a : rec.testo.find(' ', a + 1);
            if (b == std::string::npos || rec.testo.size() - b - 1 != 64) {
                e.errore = t("risposta non valida dal server");
                continue;
            }
            StatoFile s;
            s.dimensione = std::strtoull(rec.testo.substr(0, a).c_str(), nullptr, 10);
            s.modificato = std::strtoll(rec.testo.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
            s.sha256 = rec.testo.substr(b + 1);
            e.stato = s;
        }
    }
    const std::string motivo = risposta.codice && *risposta.codice == 0 ? t("esito mancante")
                                                                         : motivo_di(risposta);
    for (size_t i = 0; i < percorsi.size(); ++i)
        if (!visto[i]) esiti[i].errore = motivo;
    return esiti;
}

TestoErrore nuova_cartella(Remoto& r, const std::string& percorso) {
    if (auto e = nome_non_valido(ultimo_componente(percorso))) return e;
    // La stessa operazione che prepara le cartelle di un caricamento: la cartella
    // nasce 700 e prende sul suo descrittore gli attributi del genitore.
    auto risposta = r.chiedi_agente({"cartelle", percorso}, "mkdir -- " + q(percorso),
                                    std::string("nuova cartella"));
    if (!risposta.codice || *risposta.codice != 0) return motivo_di(risposta);
    const std::string mostrato = utf8_valido(percorso);
    for (const auto& rec : record_agente(risposta.uscita)) {
        if (rec.indice != 0) continue;
        if (rec.passo == "c") return std::nullopt;
        if (rec.passo == "e" || rec.passo == "f")
            return t("{nome} esiste già: non lo sostituisco", {{"nome", mostrato}});
        if (rec.passo == "a") return t("attributi non applicati") + ": " + testo_agente(rec.testo);
        return t("Creazione della cartella {percorso} non riuscita: {e}",
                 {{"percorso", mostrato}, {"e", testo_agente(rec.testo)}});
    }
    return t("esito mancante");
}

TestoErrore rinomina(Remoto& r, const std::string& percorso, const std::string& nuovo_nome,
                     std::optional<bool> cartella) {
    if (auto e = nome_non_valido(nuovo_nome)) return e;
    auto risposta = r.chiedi_agente(
        {"rinomina", percorso, nuovo_nome, cartella ? (*cartella ? "d" : "f") : ""},
        "mv -n -- " + q(percorso) + " " + q(unisci(cartella_di(percorso), nuovo_nome)),
        std::string("rinomina"));
    if (!risposta.codice || *risposta.codice != 0) return motivo_di(risposta);
    for (const auto& rec : record_agente(risposta.uscita)) {
        if (rec.indice != 0) continue;
        if (rec.passo == "ok") return std::nullopt;
        return testo_agente(rec.testo);
    }
    return t("esito mancante");
}

}  // namespace ormeggio::operazioni_file
