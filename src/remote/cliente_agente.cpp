/*
 * Turns each file operation into one agent request: the operation name followed by a fixed group
 * of arguments for each entry, plus a log line with at most twenty quoted paths. Every request
 * goes through _chiedi, which sends it with a callback that feeds the agent's progress records
 * into the job's counters and stops the request when the job is cancelled. The agent's output is
 * then split into records and sorted into one EsitoVoce per entry index. With sudo, operations
 * that act on existing entries refuse before sending if any entry has no known identity.
 */
#include "remote/cliente_agente.h"

#include <algorithm>
#include <cstdlib>

#include "base/esadecimale.h"
#include "base/i18n.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace {

// Le voci fatte (i record "avanzamento", un totale della richiesta) vanno nei
// contatori del lavoro; l'annullamento ferma la richiesta.
Agente::Segui seguito(Lavoro* lavoro) {
    if (!lavoro) return {};
    // The callback receives the whole output so far each time, so letto keeps the offset just past
    // the last complete record and parsing resumes there. contate keeps the highest progress count
    // seen: counts 100 then 250 add 100 and then 150 to the job, while a repeated or lower count
    // adds nothing.
    return [lavoro, letto = size_t{0}, contate = uint64_t{0}](std::string_view uscita) mutable {
        while (auto rec = record_agente_uno(uscita, letto)) {
            if (rec->passo != "avanzamento") continue;
            const uint64_t n = std::strtoull(rec->testo.c_str(), nullptr, 10);
            if (n > contate) lavoro->fatto(n - contate);
            contate = std::max(contate, n);
        }
        // Returning false once the job is cancelled makes the agent kill the request.
        return !lavoro->annullato();
    };
}

// La riga del registro: l'operazione e i primi venti percorsi.
std::string descrivi(std::string testa, const std::vector<std::string>& percorsi) {
    // 25 paths give 20 quoted paths followed by "(e altri 5)".
    for (size_t k = 0; k < percorsi.size() && k < 20; ++k) testa += " " + q(percorsi[k]);
    if (percorsi.size() > 20)
        testa += " " + t("(e altri {n})", {{"n", std::to_string(percorsi.size() - 20)}});
    return testa;
}

// Con sudo ogni voce che c'è già si indica con il suo inode: con il solo tipo, una
// voce di root scambiata con un'altra dello stesso tipo passerebbe il controllo.
// Senza sudo (un elenco SFTP) il tipo basta: l'agente ha i diritti dell'utente SSH.
template <class V>
std::optional<EsitoRichiesta> senza_inode(const Remoto& r, const std::vector<V>& voci) {
    // Without sudo this never refuses. With sudo, the first entry with unknown identity makes the
    // whole request refused, and every entry gets an empty result.
    if (!r.sudo_disponibile()) return std::nullopt;
    for (const auto& v : voci) {
        if (v.identita.nota()) continue;
        EsitoRichiesta e;
        e.voci.resize(voci.size());
        e.guasto = t("l'elenco non ha dato l'inode di una voce, e con sudo una voce senza inode "
                     "non si tocca");
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::vector<EsitoVoce> esiti_da_record(std::string_view uscita, size_t voci) {
    // With voci at zero the vector starts empty and each record adds a new entry, which suits
    // requests with no fixed number of entries; otherwise records whose index is out of range are
    // dropped.
    std::vector<EsitoVoce> esiti(voci);
    size_t k = 0;
    while (auto rec = record_agente_uno(uscita, k)) {
        const Passo passo = passo_da_nome(rec->passo);
        if (passo == Passo::avanzamento) continue;
        EsitoVoce* e;
        if (voci == 0) {
            e = &esiti.emplace_back();
        } else {
            if (rec->indice >= voci) continue;
            e = &esiti[rec->indice];
        }
        // A later record for the same entry pushes the earlier step and text into prima, so the
        // current step is always the last one received and the earlier ones stay in order.
        if (e->passo != Passo::sconosciuto) e->prima.emplace_back(e->passo, std::move(e->testo));
        e->passo = passo;
        e->testo = std::move(rec->testo);
    }
    return esiti;
}

EsitoRichiesta ClienteAgente::_chiedi(const std::vector<std::string>& argomenti,
                                      const std::string& descrizione, const std::string& nota,
                                      size_t voci, double scadenza, Lavoro* lavoro) {
    auto r = _r.chiedi_agente(argomenti, descrizione, nota, scadenza, seguito(lavoro));
    EsitoRichiesta e;
    // No exit code means the agent did not answer. A cancelled job is not counted as a dropped
    // connection or a failure; only without a cancel is a dropped connection checked, and the
    // guasto filled in, from the agent's reason or a default.
    if (!r.codice) {
        e.annullata = Lavoro::annullato(lavoro);
        e.connessione_caduta = !e.annullata && !(_r.client && _r.client->aperta());
        // Annullata: i record arrivati prima valgono, le voci non raggiunte non sono partite.
        e.voci = esiti_da_record(r.uscita, voci);
        if (!e.annullata) e.guasto = r.guasto.value_or(t("l'agente sul server si è fermato"));
        return e;
    }
    // A non-zero exit uses the trimmed error output through testo_agente, or "uscita N" when it is
    // empty; the entries are sized but carry no step.
    if (*r.codice != 0) {
        std::string motivo(senza_spazi(utf8_valido(r.errori)));
        e.guasto = motivo.empty() ? t("uscita {codice}", {{"codice", std::to_string(*r.codice)}})
                                  : testo_agente(motivo);
        e.voci.resize(voci);
        return e;
    }
    e.voci = esiti_da_record(r.uscita, voci);
    return e;
}

EsitoRichiesta ClienteAgente::colloca(const std::vector<FileDaCollocare>& file, double scadenza) {
    std::vector<std::string> a{"colloca"};
    // Eight arguments per file in a fixed order, plus the operation name.
    a.reserve(1 + file.size() * 8);
    for (const auto& f : file)
        for (const auto* s : {&f.sorgente, &f.cartella, &f.nome, &f.utente, &f.gruppo, &f.modo,
                              &f.atteso, &f.lavoro})
            a.push_back(*s);
    std::vector<std::string> p;
    // A root folder gives "/name" instead of "//name" in the log line.
    for (const auto& f : file) p.push_back(f.cartella == "/" ? "/" + f.nome : f.cartella + "/" + f.nome);
    return _chiedi(a, descrivi("colloca --", p), "caricamento", file.size(), scadenza);
}

EsitoRichiesta ClienteAgente::cartelle(const std::vector<std::string>& percorsi) {
    std::vector<std::string> a{"cartelle"};
    a.insert(a.end(), percorsi.begin(), percorsi.end());
    return _chiedi(a, descrivi("mkdir --", percorsi), "cartelle", percorsi.size());
}

EsitoRichiesta ClienteAgente::attributi(const std::vector<VoceDaCambiare>& voci, Lavoro* lavoro) {
    if (auto rifiuto = senza_inode(_r, voci)) return *rifiuto;
    std::vector<std::string> a{"attributi"};
    std::string d = "attributi";
    if (!voci.empty()) {
        const auto& v = voci.front();
        // The log line shows the owner, mode and -R flag of the first entry only.
        if (!v.utente.empty()) d += " " + q(v.utente + ":" + v.gruppo);
        if (!v.modo.empty()) d += " " + q(v.modo);
        if (v.ricorsivo) d += " -R";
    }
    std::vector<std::string> p;
    for (const auto& v : voci) {
        // Six arguments per entry: path, identity, user, group, mode, and "1" or "0" for
        // recursive.
        for (const auto& s : {v.percorso, v.identita.testo(), v.utente, v.gruppo, v.modo,
                              std::string(v.ricorsivo ? "1" : "0")})
            a.push_back(s);
        p.push_back(v.percorso);
    }
    return _chiedi(a, descrivi(d + " --", p), "attributi", voci.size(), 0, lavoro);
}

EsitoRichiesta ClienteAgente::elimina(const std::vector<VoceDaEliminare>& voci, Lavoro* lavoro) {
    if (auto rifiuto = senza_inode(_r, voci)) return *rifiuto;
    std::vector<std::string> a{"elimina"}, p;
    for (const auto& v : voci) {
        a.push_back(v.percorso);
        a.push_back(v.identita.testo());
        p.push_back(v.percorso);
    }
    return _chiedi(a, descrivi("rm -rf --", p), "eliminazione", voci.size(), 300, lavoro);
}

EsitoRichiesta ClienteAgente::stato(const std::vector<std::string>& percorsi) {
    std::vector<std::string> a{"stato"};
    a.insert(a.end(), percorsi.begin(), percorsi.end());
    return _chiedi(a, descrivi("sha256sum --", percorsi), "stato", percorsi.size());
}

EsitoRichiesta ClienteAgente::rinomina(const std::string& percorso, const Identita& identita,
                                       const std::string& nuovo) {
    // The single entry is wrapped in a list only so that it goes through the same identity check
    // as the other operations.
    if (auto rifiuto = senza_inode(_r, std::vector<VoceDaEliminare>{{percorso, identita}}))
        return *rifiuto;
    return _chiedi({"rinomina", percorso, identita.testo(), nuovo},
                   "mv -n -- " + q(percorso) + " " + q(nuovo), "rinomina", 1);
}

EsitoRichiesta ClienteAgente::preleva(const std::vector<VoceDaPrelevare>& voci, Lavoro* lavoro) {
    std::vector<std::string> a{"preleva"}, p;
    uint64_t byte = 0;
    for (const auto& v : voci) {
        for (const auto& s : {v.percorso, v.identita.testo(), std::to_string(v.misura),
                              v.destinazione})
            a.push_back(s);
        p.push_back(v.percorso);
        byte += v.misura;
    }
    // Leggere e copiare file grandi sul server: il tempo cresce con i byte.
    const double scadenza = Remoto::_TIMEOUT_COMANDO_SECONDI + static_cast<double>(byte) / 20e6;
    return _chiedi(a, descrivi("preleva --", p), "scaricamento", voci.size(), scadenza, lavoro);
}

EsitoRichiesta ClienteAgente::pulisci() { return _chiedi({"pulisci"}, "pulisci", "pulizia", 0); }

EsitoRichiesta ClienteAgente::risolvi(const std::string& percorso) {
    return _chiedi({"risolvi", percorso}, "realpath -- " + q(percorso), "risolvi", 0);
}

std::optional<std::string> ClienteAgente::apri_lavoro(const std::string& nome,
                                                      const std::string& descrizione,
                                                      const std::vector<std::string>& create) {
    std::vector<std::string> a{"versioni", "apri", nome, descrizione};
    a.insert(a.end(), create.begin(), create.end());
    auto e = _chiedi(a, "versioni apri " + q(nome), "versioni", 0);
    // Only a failure is returned; any records in the answer are ignored.
    if (e.guasto) return e.guasto;
    return std::nullopt;
}

std::pair<std::vector<LavoroTenuto>, std::optional<std::string>> ClienteAgente::lavori() {
    auto e = _chiedi({"versioni", "elenco"}, "versioni elenco", "versioni", 0);
    std::vector<LavoroTenuto> elenco;
    if (e.guasto) return {elenco, e.guasto};
    for (const auto& v : e.voci) {
        if (v.passo != Passo::lavoro) continue;
        std::vector<std::string> c;
        // Splits on tabs keeping empty fields: "a\t\tb" gives three fields, and a trailing tab
        // gives an empty last field.
        for (size_t k = 0;;) {
            const size_t a = v.testo.find('\t', k);
            c.push_back(v.testo.substr(k, a - k));
            if (a == std::string::npos) break;
            k = a + 1;
        }
        // Records with a step other than lavoro, or without exactly four fields, or whose name is
        // shorter than twelve characters, are skipped.
        if (c.size() != 4 || c[0].size() < 12) continue;
        LavoroTenuto l;
        l.nome = c[0];
        // The time comes from the first twelve characters of the name, read as a decimal number.
        l.quando = std::atoll(c[0].substr(0, 12).c_str());
        l.file_tenuti = std::strtoull(c[1].c_str(), nullptr, 10);
        l.byte = std::strtoull(c[2].c_str(), nullptr, 10);
        // The description arrives in hex; text that fails to decode gives an empty description.
        l.descrizione = utf8_valido(da_esadecimale(c[3]).value_or(""));
        elenco.push_back(std::move(l));
    }
    return {elenco, std::nullopt};
}

EsitoRichiesta ClienteAgente::annulla_lavoro(const std::string& nome) {
    return _chiedi({"versioni", "annulla", nome}, "versioni annulla " + q(nome), "versioni", 0);
}

EsitoRichiesta ClienteAgente::sfoltisci(size_t lavori_massimi, uint64_t byte_massimi) {
    // Both limits go to the agent as decimal text.
    return _chiedi({"versioni", "sfoltisci", std::to_string(lavori_massimi),
                    std::to_string(byte_massimi)},
                   "versioni sfoltisci", "versioni", 0);
}

}  // namespace ormeggio
