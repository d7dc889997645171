/*
 * Downloads the remote panel's selection into the local panel's current folder on a detached
 * worker thread, then reports the outcome on the UI thread. _scarica_selezione registers a shared
 * Lavoro with _segui_lavoro before the thread starts. The thread hands its errors to
 * _download_completato through a weak pointer, so a frame destroyed in the meantime receives
 * nothing. _download_completato ends the job first, then reports cancellation, errors or success,
 * and refreshes the local panel in every case.
 */
#include <thread>

#include "base/i18n.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "browser/scaricamento.h"
#include "browser/trasferimenti.h"
#include "remote/remoto_pane.h"
#include "tk/tk.h"

namespace ormeggio {

void BrowserFrame::_scarica_selezione() {
    const std::vector<std::string> selezionati = pannello_remoto->selezione_correnti();
    // With an empty selection only a notice is shown, and no job or thread is started.
    if (selezionati.empty()) {
        tk::informa(t("Nessuna selezione"),
                    t("Seleziona uno o più file/cartelle nel pannello remoto."), percorso);
        return;
    }
    const std::string destinazione = pannello_locale->percorso;
    auto lavoro = std::make_shared<Lavoro>();
    _segui_lavoro(lavoro, t("Scarico {n} elemento/i su {destinazione}…",
                            {{"n", std::to_string(selezionati.size())},
                             {"destinazione", destinazione}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // The thread captures copies of the engine, the list and the destination rather than reading
    // frame members, and holds the frame only weakly.
    std::thread([motore = trasferimenti, selezionati, destinazione, debole, lavoro] {
        std::vector<std::string> errori;
        // An Annullato exception is swallowed and leaves errori empty, so the UI callback still
        // runs and the job state decides what is reported.
        try {
            errori = Scaricamento(*motore, lavoro.get()).scarica(selezionati, destinazione);
        } catch (const Annullato&) {
        }
        tk::sul_thread_ui(debole, [debole, errori = std::move(errori)] {
            if (auto b = debole.lock()) b->_download_completato(errori);
        });
    }).detach();
}

void BrowserFrame::_download_completato(const std::vector<std::string>& errori) {
    // The job is held in a local shared pointer so its counters can still be read after
    // _lavoro_finito.
    auto lavoro = _lavoro;
    _lavoro_finito();
    if (lavoro && lavoro->annullato()) {
        // I file arrivati restano (ognuno intero, al suo posto); gli altri non sono
        // stati toccati, e nessun temporaneo resta.
        const uint64_t fatti = lavoro->file_fatti, totali = lavoro->file_totali;
        // The remainder is clamped at zero; for example, 3 done of 5 gives "3 downloaded, 2 not
        // downloaded".
        _operazione_finita(
            t("Scaricamento annullato: {fatti} file scaricati, {resto} non scaricati.",
              {{"fatti", std::to_string(fatti)},
               {"resto", std::to_string(totali > fatti ? totali - fatti : 0)}}),
            "#b35900");
        if (pannello_locale) pannello_locale->aggiorna();
        return;
    }
    if (!errori.empty()) {
        _operazione_finita(
            t("Download completato con {n} errore/i.", {{"n", std::to_string(errori.size())}}),
            "red");
        std::string testo;
        // Joins the errors with newlines and puts no separator before the first one.
        for (const auto& e : errori) testo += (testo.empty() ? "" : "\n") + e;
        tk::errore(t("Errori durante il download"), testo, percorso);
    } else {
        _operazione_finita(t("Download completato."), "green");
    }
    if (pannello_locale) pannello_locale->aggiorna();
}

}  // namespace ormeggio
