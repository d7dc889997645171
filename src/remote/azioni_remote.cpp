// Le azioni del pannello remoto che cambiano il server: permessi, proprietà,
// ripristino dei permessi ed eliminazione. Domande e risultati qui; il lavoro
// nei motori (permessi, eliminazione) su un thread.
#include "tk/tk.h"

#include <thread>

#include "base/i18n.h"
#include "base/utf8.h"
#include "remote/eliminazione.h"
#include "remote/operazioni_file.h"
#include "remote/permessi.h"
#include "remote/remoto_pane.h"

namespace ormeggio {

namespace {

// Joins the texts with newlines, with no newline before the first or after the last; an empty list
// gives an empty string.
std::string righe(const std::vector<std::string>& testi) {
    std::string r;
    for (const auto& x : testi) r += (r.empty() ? "" : "\n") + x;
    return r;
}

}  // namespace

// Runs corpo on a detached thread against the engine, then hands the function corpo returns to the
// UI thread, so the network work never blocks the interface and the result is always applied from
// the UI thread.
void RemotoPane::_lavoro_remoto(const std::string& messaggio,
                                std::function<std::function<void(RemotoPane&)>(Remoto&)> corpo,
                                std::shared_ptr<Lavoro> lavoro) {
    // A job is reported through _on_lavoro only when both a job and a handler exist; otherwise the
    // message goes to _on_occupato. Calls made without a job, such as new folder and rename,
    // always take the second path.
    const bool seguito = lavoro && _on_lavoro;
    if (seguito)
        _on_lavoro(lavoro, messaggio);
    else
        _on_occupato(messaggio);
    // The pane is held only weakly, so a pane that is closed while the thread runs is neither kept
    // alive nor touched.
    std::weak_ptr<RemotoPane> debole = std::static_pointer_cast<RemotoPane>(shared_from_this());
    // The engine is captured by value here, so the thread does not reach it through the pane.
    std::thread([debole, motore_ = motore, corpo = std::move(corpo), seguito, lavoro] {
        auto fine = corpo(*motore_);
        tk::sul_thread_ui([debole, fine = std::move(fine), seguito, lavoro] {
            // If the pane is gone by the time the result arrives, the result is dropped without
            // running.
            auto p = debole.lock();
            if (!p) return;
            // The job is closed off with nullopt before the completion runs, so the progress
            // display ends before the final status is shown.
            if (seguito) p->_on_lavoro(lavoro, std::nullopt);
            fine(*p);
        });
    }).detach();
}

namespace {

// "1200 di 5000": le voci fatte, e il totale quando si conosce.
std::string fatte_di(const Lavoro& l) {
    // Both counters are read once, so the text uses one consistent pair even if the worker is
    // still updating them.
    const uint64_t totali = l.file_totali.load(), fatte = l.file_fatti.load();
    // With no known total, only the count is shown, e.g. "1200".
    if (!totali) return std::to_string(fatte);
    // The done count is clamped to the total: 5003 done out of 5000 reads "5000 di 5000".
    return t("{fatte} di {totali}", {{"fatte", std::to_string(std::min(fatte, totali))},
                                     {"totali", std::to_string(totali)}});
}

}  // namespace

// Returns true with no question when the mode is not dangerous; otherwise it returns the user's
// answer to a warning that names the mode and where it applies.
bool RemotoPane::_conferma_se_pericoloso(unsigned modo, const std::string& dove) {
    if (!permessi::pericoloso(modo)) return true;
    const std::string m = permessi::testo_modo(modo);
    return tk::chiedi_si_no(
        t("Conferma permessi {permessi}", {{"permessi", m}}),
        t("{permessi} rende i file scrivibili da TUTTI gli utenti del server, non solo dal "
          "proprietario e dal gruppo.\n\n{dove}\n\nProcedere?",
          {{"permessi", m}, {"dove", dove}}),
        "warning", frame);
}

void RemotoPane::imposta_permessi_selezione(unsigned modo) {
    auto percorsi = _voci_scelte();
    // No selection means no action; _voci_scelte gives nullopt in that case.
    if (!percorsi) return;
    std::string dove = t("{n} elemento/i selezionato/i in {percorso}",
                         {{"n", std::to_string(percorsi->size())}, {"percorso", utf8_valido(percorso)}});
    if (!_conferma_se_pericoloso(modo, dove)) return;
    // Selected entries are changed recursively, so a selected folder is changed along with its
    // contents.
    _esegui_chmod(std::move(*percorsi), modo, true);
}

void RemotoPane::imposta_permessi_cartella_corrente(unsigned modo) {
    const std::string mostrato = utf8_valido(percorso);
    // Asks twice for a dangerous mode: this plain confirmation always, and then the warning from
    // _conferma_se_pericoloso.
    if (!tk::chiedi_si_no(t("Conferma"),
                          t("Impostare i permessi a {permessi} per\n{percorso}\ne tutto il suo "
                            "contenuto?",
                            {{"permessi", permessi::testo_modo(modo)}, {"percorso", mostrato}}),
                          "question", frame))
        return;
    if (!_conferma_se_pericoloso(
            modo, t("{percorso} e TUTTO il suo contenuto", {{"percorso", mostrato}})))
        return;
    // La cartella com'era nell'elenco; senza sudo, se non si è saputo, il suo tipo.
    _esegui_chmod({{percorso, identita_cartella.value_or(Identita{0, 0, TipoVoce::cartella})}},
                  modo, true);
}

void RemotoPane::imposta_600_selezione() {
    auto percorsi = _voci_scelte();
    if (!percorsi) return;
    // 600 would clear the execute bit that a folder needs in order to be entered, so any selected
    // folder blocks the whole action, and the dialog lists every such folder.
    auto cartelle = _cartelle_selezionate();
    if (!cartelle.empty()) {
        std::string elenco;
        for (const auto& c : cartelle) elenco += (elenco.empty() ? "" : ", ") + utf8_valido(c);
        tk::avvisa(t("Solo file"),
                   t("600 si applica ai file, non alle cartelle: toglierebbe il permesso di "
                     "entrarci, rendendole inaccessibili.\n\nDeseleziona: {elenco}",
                     {{"elenco", elenco}}),
                   frame);
        return;
    }
    if (!tk::chiedi_si_no(t("Conferma"),
                          t("Impostare 600 su {n} file?\n\nSaranno leggibili e scrivibili solo "
                            "dal proprietario: nessun altro utente del server potrà aprirli.",
                            {{"n", std::to_string(percorsi->size())}}),
                          "question", frame))
        return;
    // Non-recursive, since only files reach this point.
    _esegui_chmod(std::move(*percorsi), 0600, false);
}

void RemotoPane::imposta_proprietario_selezione() {
    auto percorsi = _voci_scelte();
    if (!percorsi) return;
    // The extra note is added only when at least one folder is selected.
    std::string nota = _cartelle_selezionate().empty()
                           ? ""
                           : t("\n\nLe cartelle selezionate verranno trattate con tutto il loro "
                               "contenuto.");
    if (!tk::chiedi_si_no(t("Conferma"),
                          t("Assegnare la proprietà a {proprietario} per {n} voci?{nota}",
                            {{"proprietario", permessi::PROPRIETARIO_GRUPPO_DEFAULT},
                             {"n", std::to_string(percorsi->size())},
                             {"nota", nota}}),
                          "question", frame))
        return;
    // The owner is always the fixed default owner and group, never one the user chose.
    _esegui_chown(std::move(*percorsi), permessi::PROPRIETARIO_GRUPPO_DEFAULT);
}

void RemotoPane::ripristina_permessi() {
    // The snapshot recorded by the last permission change; with none, or an empty one, the user is
    // told and nothing runs.
    auto fotografia = motore->_ultimo_snapshot_permessi.load();
    if (!fotografia || fotografia->empty()) {
        tk::informa(t("Nessuna modifica da annullare"),
                    t("Non ci sono permessi precedenti registrati da ripristinare."), frame);
        return;
    }
    if (!tk::chiedi_si_no(t("Conferma"),
                          t("Ripristinare i permessi precedenti su {n} elemento/i?",
                            {{"n", std::to_string(fotografia->size())}}),
                          "question", frame))
        return;
    auto lavoro = std::make_shared<Lavoro>();
    _lavoro_remoto(
        t("Ripristino i permessi precedenti…"),
        [lavoro](Remoto& r) {
            // The restore runs with a job, so it can be followed and cancelled, and its completion
            // reuses the chmod result handler.
            auto errori = permessi::ripristina(r, lavoro.get());
            return std::function<void(RemotoPane&)>(
                [errori, lavoro](RemotoPane& p) { p._chmod_completato(errori, *lavoro); });
        },
        lavoro);
}

void RemotoPane::_esegui_chmod(std::vector<VoceScelta> percorsi, unsigned modo, bool ricorsivo) {
    auto lavoro = std::make_shared<Lavoro>();
    _lavoro_remoto(
        t("Applico i permessi…"),
        [percorsi = std::move(percorsi), modo, ricorsivo, lavoro](Remoto& r) {
            // The errors are returned as a list and shown later on the UI thread; the worker
            // thread never touches the pane.
            auto errori = permessi::esegui_chmod(r, percorsi, modo, ricorsivo, lavoro.get());
            return std::function<void(RemotoPane&)>(
                [errori, lavoro](RemotoPane& p) { p._chmod_completato(errori, *lavoro); });
        },
        lavoro);
}

void RemotoPane::_esegui_chown(std::vector<VoceScelta> percorsi, const std::string& proprietario) {
    auto lavoro = std::make_shared<Lavoro>();
    _lavoro_remoto(
        t("Assegno la proprietà…"),
        [percorsi = std::move(percorsi), proprietario, lavoro](Remoto& r) {
            auto errori = permessi::esegui_chown(r, percorsi, proprietario, lavoro.get());
            return std::function<void(RemotoPane&)>(
                [errori, lavoro](RemotoPane& p) { p._chown_completato(errori, *lavoro); });
        },
        lavoro);
}

// The error list, if any, is shown first. The status line then gives priority to cancellation: a
// cancelled run reports how many entries changed and points to the restore, even if some also
// failed.
void RemotoPane::_chmod_completato(const std::vector<std::string>& errori, const Lavoro& lavoro) {
    if (!errori.empty())
        tk::errore(t("Errori durante il cambio permessi"), righe(errori), frame);
    if (lavoro.annullato())
        aggiorna(t("Cambio dei permessi annullato: {n} voci cambiate, le altre come prima. "
                   "\"Reverse\" riporta anche quelle cambiate com'erano.",
                   {{"n", fatte_di(lavoro)}}),
                 "#b35900");
    else if (errori.empty())
        aggiorna(t("Permessi aggiornati."), "green");
    else
        aggiorna(t("Completato con {n} errore/i.", {{"n", std::to_string(errori.size())}}), "red");
}

// Same order as for chmod, but the cancel message offers no restore, since a restore is only
// offered for permission changes.
void RemotoPane::_chown_completato(const std::vector<std::string>& errori, const Lavoro& lavoro) {
    if (!errori.empty())
        tk::errore(t("Errori durante il cambio di proprietà"), righe(errori), frame);
    if (lavoro.annullato())
        aggiorna(t("Cambio di proprietà annullato: {n} voci cambiate, le altre come prima.",
                   {{"n", fatte_di(lavoro)}}),
                 "#b35900");
    else if (errori.empty())
        aggiorna(t("Proprietà assegnata."), "green");
    else
        aggiorna(t("Completato con {n} errore/i.", {{"n", std::to_string(errori.size())}}), "red");
}

void RemotoPane::elimina_selezione() {
    // An empty selection only gets an informational message.
    auto voci = voci_selezionate();
    if (voci.empty()) {
        tk::informa(t("Nessuna selezione"),
                    t("Seleziona uno o più file/cartelle nel pannello remoto."), frame);
        return;
    }
    std::vector<std::string> percorsi;
    std::vector<VoceScelta> scelte;
    std::vector<bool> cartelle;
    size_t n_cartelle = 0;
    // Three parallel lists are built: full paths for the confirmation text, path plus identity for
    // the delete engine, and one folder flag per path for the lines that describe each entry.
    for (const auto& v : voci) {
        percorsi.push_back(unisci(percorso, v.nome_grezzo));
        // The identity taken from the listing goes to the engine along with the path.
        scelte.push_back({percorsi.back(), v.identita()});
        // Di un collegamento si toglie il collegamento, mai ciò a cui porta.
        const bool cartella = v.e_cartella && !v.collegamento;
        cartelle.push_back(cartella);
        // The bool adds 1 for each real folder, so the extra sentence about folders appears only
        // when there is at least one.
        n_cartelle += cartella;
    }
    std::string testo = t("Eliminare definitivamente dal server {n} elemento/i in\n{percorso}?",
                          {{"n", std::to_string(percorsi.size())},
                           {"percorso", utf8_valido(percorso)}});
    if (n_cartelle) testo += "\n\n" + frase_cartelle(n_cartelle);
    testo += "\n\n" + righe_conferma(percorsi, cartelle);
    if (!tk::chiedi_si_no(t("Conferma eliminazione"), testo, "warning", frame)) return;
    // The count is copied before scelte is moved into the worker, so the success message can still
    // give it.
    const size_t totale = percorsi.size();
    auto lavoro = std::make_shared<Lavoro>();
    _lavoro_remoto(
        t("Elimino {n} elemento/i…", {{"n", std::to_string(totale)}}),
        [scelte = std::move(scelte), totale, lavoro](Remoto& r) {
            auto errori = eliminazione::elimina(r, scelte, lavoro.get());
            return std::function<void(RemotoPane&)>([errori, totale, lavoro](RemotoPane& p) {
                p._eliminazione_completata(errori, totale, *lavoro);
            });
        },
        lavoro);
}

void RemotoPane::_eliminazione_completata(const std::vector<std::string>& errori, size_t totale,
                                          const Lavoro& lavoro) {
    // After a cancel, any errors are shown before the status, which says how many entries went and
    // that the rest is still on the server.
    if (lavoro.annullato()) {
        if (!errori.empty()) tk::errore(t("Errori durante l'eliminazione"), righe(errori), frame);
        aggiorna(t("Eliminazione annullata: {n} voci eliminate, il resto è ancora sul server.",
                   {{"n", fatte_di(lavoro)}}),
                 "#b35900");
        return;
    }
    if (errori.empty()) {
        aggiorna(t("{n} elemento/i eliminati.", {{"n", std::to_string(totale)}}), "green");
        return;
    }
    // On errors the status turns red first and the full list follows in a dialog, so each failure
    // stays visible.
    aggiorna(t("Eliminazione completata con {n} errore/i.", {{"n", std::to_string(errori.size())}}),
             "red");
    tk::errore(t("Errori durante l'eliminazione"), righe(errori), frame);
}

void RemotoPane::nuova_cartella() {
    auto nome = _chiedi_nome(t("Nuova cartella"),
                             t("Nome della nuova cartella in {percorso}:",
                               {{"percorso", utf8_valido(percorso)}}),
                             "");
    if (!nome) return;
    // The name is joined to the current folder as given; the success text is built now so the
    // worker does not need it.
    const std::string nuova = unisci(percorso, *nome);
    const std::string riuscito = t("Cartella {nome} creata.", {{"nome", utf8_valido(*nome)}});
    // No job is passed, so this runs as a plain busy message and cannot be cancelled.
    _lavoro_remoto(t("Creo la cartella {nome}…", {{"nome", utf8_valido(*nome)}}),
                   [nuova, riuscito](Remoto& r) {
                       auto e = operazioni_file::nuova_cartella(r, nuova);
                       return std::function<void(RemotoPane&)>([e, riuscito](RemotoPane& p) {
                           p._operazione_completata(e, t("Nuova cartella"), riuscito);
                       });
                   });
}

void RemotoPane::rinomina_selezione() {
    auto v = voce_unica(t("Rinomina"));
    if (!v) return;
    // The field is pre-filled with the raw name, so names that are not valid UTF-8 can be kept
    // exactly.
    auto nome = _chiedi_nome(t("Rinomina"), t("Nuovo nome per {nome}:", {{"nome", v->nome}}),
                             v->nome_grezzo);
    if (!nome) return;
    const std::string vecchio = unisci(percorso, v->nome_grezzo);
    // The identity from the listing goes with the rename, so the engine works on the entry the
    // user saw.
    const Identita identita = v->identita();
    const std::string riuscito =
        t("{vecchio} rinominato in {nuovo}.", {{"vecchio", v->nome}, {"nuovo", utf8_valido(*nome)}});
    _lavoro_remoto(t("Rinomino {nome}…", {{"nome", v->nome}}),
                   [vecchio, nuovo = *nome, identita, riuscito](Remoto& r) {
                       auto e = operazioni_file::rinomina(r, vecchio, identita, nuovo);
                       return std::function<void(RemotoPane&)>([e, riuscito](RemotoPane& p) {
                           p._operazione_completata(e, t("Rinomina"), riuscito);
                       });
                   });
}

// No error means success: only the green status is shown. An error is both written to the status
// line and shown in a dialog with the given title.
void RemotoPane::_operazione_completata(const std::optional<std::string>& errore,
                                        const std::string& titolo, const std::string& riuscito) {
    if (!errore) {
        aggiorna(riuscito, "green");
        return;
    }
    aggiorna(*errore, "red");
    tk::errore(titolo, *errore, frame);
}

}  // namespace ormeggio
