/*
 * Turns the selected entries into one agent delete request and converts each per-entry outcome
 * into a "path: reason" line. When a Lavoro is given, the work is sized up front by counting
 * entries, and after a cancellation the done counter is corrected from a fresh count.
 */
#include "remote/eliminazione.h"

#include "base/i18n.h"
#include "base/utf8.h"

namespace ormeggio::eliminazione {

namespace {

// Relies on esito.voci holding one outcome per requested entry, in the same order. A failure of
// the whole request gives every entry the same guasto line.
std::vector<std::string> togli(Remoto& r, const std::vector<VoceScelta>& voci, Lavoro* lavoro) {
    std::vector<VoceDaEliminare> chieste;
    chieste.reserve(voci.size());
    for (const auto& v : voci) chieste.push_back({v.percorso, v.identita});
    auto esito = r.operazioni().elimina(chieste, lavoro);
    std::vector<std::string> errori;
    for (size_t i = 0; i < voci.size(); ++i) {
        const std::string mostrato = utf8_valido(voci[i].percorso);
        if (esito.guasto) {
            errori.push_back(mostrato + ": " + *esito.guasto);
            continue;
        }
        const EsitoVoce& e = esito.voci[i];
        // An unknown outcome after cancellation means the entry was not reached, so it produces no
        // error.
        if (e.passo == Passo::ok || (e.passo == Passo::sconosciuto && esito.annullata)) continue;
        const std::string motivo =
            e.passo == Passo::sconosciuto ? t("esito mancante") : testo_per_utente(e.testo);
        // Avoids doubling the path when the reason already starts with it.
        errori.push_back(motivo.starts_with(mostrato + ": ") ? motivo : mostrato + ": " + motivo);
    }
    return errori;
}

std::vector<std::string> percorsi_di(const std::vector<VoceScelta>& voci) {
    std::vector<std::string> p;
    for (const auto& v : voci) p.push_back(v.percorso);
    return p;
}

}  // namespace

std::vector<std::string> elimina(Remoto& r, const std::vector<VoceScelta>& voci, Lavoro* lavoro) {
    if (voci.empty()) return {};
    if (!lavoro) return togli(r, voci, nullptr);
    const auto percorsi = percorsi_di(voci);
    // A failed count gives 0: nothing is added to the work and the later correction is skipped.
    const uint64_t totale = r.conta_voci(percorsi, false).value_or(0);
    lavoro->aggiungi(totale);
    auto errori = togli(r, voci, lavoro);
    // Annullato: i contatori sono indietro di ciò che il server ha fatto
    // nell'ultimo istante; quante voci restano lo dice un conto nuovo.
    if (lavoro->annullato() && totale)
        if (auto resto = r.conta_voci(percorsi, false); resto && *resto <= totale)
            lavoro->file_fatti = totale - *resto;
    return errori;
}

}  // namespace ormeggio::eliminazione
