// "Annulla caricamento": dal riepilogo (il lavoro appena finito) o dal menu (la
// scelta fra gli ultimi lavori tenuti sul server). Il lavoro sul server gira su un
// thread; l'interfaccia mostra solo l'esito.
#include "tk/tk.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "base/i18n.h"
#include "base/utf8.h"
#include "browser/annullamento.h"
#include "browser/browser_frame.h"
#include "remote/registro.h"
#include "remote/remoto_pane.h"
#include "sessions/impostazioni.h"
#include "remote/voce.h"

namespace ormeggio {

namespace {

// Formats the job's time in seconds through ora_locale. An empty result becomes "?" so that no
// line of the dialog shows a blank time.
std::string quando(int64_t secondi) {
    const std::string r = ora_locale(static_cast<double>(secondi));
    return r.empty() ? "?" : r;
}

// Sizes below 1 MiB round up to whole KiB and larger ones round down to whole MiB. For example, 1
// byte gives (1+1023)/1024 = 1 KiB, 0 bytes gives 0 KiB, and 1.9 MiB gives 1 MiB.
std::string misura(uint64_t byte) {
    if (byte < 1024 * 1024) return std::to_string((byte + 1023) / 1024) + " KiB";
    return std::to_string(byte / (1024 * 1024)) + " MiB";
}

// Each entry goes on its own indented line, with at most 15 entries. With 20 entries it shows 15
// and then "(e altri 5)". An empty list gives an empty string.
std::string elenco_breve(const std::vector<std::string>& voci) {
    std::string r;
    for (size_t k = 0; k < voci.size() && k < 15; ++k) r += "\n  " + voci[k];
    if (voci.size() > 15)
        r += "\n  " + t("(e altri {n})", {{"n", std::to_string(voci.size() - 15)}});
    return r;
}

}  // namespace

// Versions are kept only when the configured MiB budget is above zero. This flag decides whether
// uploads collect a job name that can later be undone.
bool BrowserFrame::_conserva_versioni() const { return mib_versioni_tenute() > 0; }

// The budget is converted from MiB to bytes, and zero starts no thread. The thread captures only
// the engine, not the frame, so it may outlive the window. Any failure is swallowed here and left
// to the next connection.
void BrowserFrame::_sfoltisci_versioni() {
    const uint64_t byte = mib_versioni_tenute() * 1024 * 1024;
    if (byte == 0) return;
    std::thread([motore = pannello_remoto->motore, byte] {
        try {
            annullamento::sfoltisci(*motore, annullamento::LAVORI_TENUTI, byte);
        } catch (...) {
            // Si riprova alla prossima connessione; il registro dei comandi dice perché.
        }
    }).detach();
}

// This method works in two modes. An empty name lists the server's jobs on a thread and asks the
// user; confirming calls this method again with the chosen job's name. A non-empty name undoes
// that job on a thread and reports the outcome.
void BrowserFrame::annulla_caricamento(const std::string& lavoro) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    auto motore = pannello_remoto->motore;
    if (lavoro.empty()) {
        _operazione_iniziata(t("Leggo i caricamenti che si possono annullare…"));
        std::thread([debole, motore] {
            std::vector<annullamento::Lavoro> lavori;
            std::string errore;
            try {
                lavori = annullamento::lavori(*motore);
            } catch (const std::exception& e) {
                errore = utf8_valido(e.what());
            }
            // The UI callback does nothing if the frame is gone. It ends the status operation
            // before any dialog, so the status line is never left busy behind an error or
            // question.
            tk::sul_thread_ui(debole, [debole, lavori = std::move(lavori), errore] {
                auto b = debole.lock();
                if (!b) return;
                b->_operazione_finita();
                if (!errore.empty()) {
                    tk::errore(t("Annulla caricamento"), errore, b->percorso);
                    return;
                }
                if (lavori.empty()) {
                    tk::informa(t("Annulla caricamento"),
                                t("Nessun caricamento da annullare su questo server."),
                                b->percorso);
                    return;
                }
                // L'ultimo di questa finestra (se no l'ultimo di tutti), con gli altri
                // elencati: si annulla dal più recente.
                const annullamento::Lavoro* scelto = &lavori.back();
                // The default choice is the last job in the server's list. _lavori_miei is walked
                // newest first, and the first of this window's jobs still present on the server
                // replaces the default.
                for (auto it = b->_lavori_miei.rbegin(); it != b->_lavori_miei.rend(); ++it) {
                    auto trovato = std::find_if(lavori.begin(), lavori.end(),
                                                [&](const auto& x) { return x.nome == *it; });
                    if (trovato != lavori.end()) {
                        scelto = &*trovato;
                        break;
                    }
                }
                const auto& l = *scelto;
                std::string dettaglio;
                // The details list every job on the server in reverse order of the list, each with
                // its time, description, count of replaced files and size.
                for (auto it = lavori.rbegin(); it != lavori.rend(); ++it)
                    dettaglio += quando(it->quando) + "  " + it->descrizione + "  (" +
                                 t("{n} file sostituiti, {misura}",
                                   {{"n", std::to_string(it->file_tenuti)},
                                    {"misura", misura(it->byte)}}) +
                                 ")\n";
                // The question defaults to "no". Only a yes re-enters this method with the job's
                // name, which takes the second mode.
                if (tk::chiedi_si_no(t("Annulla caricamento"),
                                     t("Annullare l'ultimo caricamento ({quando}: {descrizione})?",
                                       {{"quando", quando(l.quando)},
                                        {"descrizione", l.descrizione}}),
                                     "question", b->percorso, "no", dettaglio))
                    b->annulla_caricamento(l.nome);
            });
        }).detach();
        return;
    }
    // This is the second mode. It writes a header to the command log and marks the operation
    // started before the server work begins.
    registro::intestazione("annullo il caricamento " + lavoro);
    _operazione_iniziata(t("Annullo il caricamento…"));
    std::thread([debole, motore, lavoro] {
        annullamento::EsitoAnnullamento esito;
        std::string errore;
        try {
            esito = annullamento::annulla(*motore, lavoro);
        } catch (const std::exception& e) {
            errore = utf8_valido(e.what());
        }
        tk::sul_thread_ui(debole, [debole, esito = std::move(esito), errore] {
            auto b = debole.lock();
            // The remote listing is refreshed before the error check, so it reflects whatever the
            // undo changed even when the undo throws.
            if (!b) return;
            // L'elenco annuncia "Carico …" e chiude il lavoro quando è finito; l'esito
            // resta nella riga di stato.
            b->pannello_remoto->aggiorna();
            if (!errore.empty()) {
                b->_stato(t("Annullamento non riuscito: {e}", {{"e", errore}}), "red");
                return;
            }
            // The outcome counts as complete only with no errors and no files changed on the
            // server since the upload. Otherwise the status is orange and the message uses a
            // warning icon.
            const bool pulito = esito.cambiati.empty() && esito.errori.empty();
            b->_stato(pulito ? t("Caricamento annullato.") : t("Caricamento annullato in parte."),
                      pulito ? "green" : "orange");
            // The summary gives three counts: files restored, new files removed and folders
            // removed.
            std::string testo = t("{r} file rimessi com'erano, {n} file nuovi tolti, {c} cartelle "
                                  "tolte.",
                                  {{"r", std::to_string(esito.ripristinati.size())},
                                   {"n", std::to_string(esito.tolti.size())},
                                   {"c", std::to_string(esito.cartelle_tolte.size())}});
            std::string dettaglio;
            // Each detail section is added only when it has entries, and each is cut to 15 lines
            // by elenco_breve.
            if (!esito.cambiati.empty())
                dettaglio += t("Cambiati sul server dopo il caricamento, lasciati come sono:") +
                             elenco_breve(esito.cambiati) + "\n";
            if (!esito.errori.empty())
                dettaglio += t("Errori:") + elenco_breve(esito.errori) + "\n";
            tk::messaggio("ok", pulito ? "info" : "warning", t("Annulla caricamento"), testo,
                          b->percorso, "", dettaglio);
        });
    }).detach();
}

}  // namespace ormeggio
