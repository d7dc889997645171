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
    if (selezionati.empty()) {
        tk::informa(t("Nessuna selezione"),
                    t("Seleziona uno o più file/cartelle nel pannello remoto."), percorso);
        return;
    }
    const std::string destinazione = pannello_locale->percorso;
    _operazione_iniziata(
        t("Scarico {n} elemento/i su {destinazione}…",
          {{"n", std::to_string(selezionati.size())}, {"destinazione", destinazione}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    std::thread([motore = trasferimenti, selezionati, destinazione, debole] {
        auto errori = Scaricamento(*motore).scarica(selezionati, destinazione);
        tk::sul_thread_ui(debole, [debole, errori = std::move(errori)] {
            if (auto b = debole.lock()) b->_download_completato(errori);
        });
    }).detach();
}

void BrowserFrame::_download_completato(const std::vector<std::string>& errori) {
    if (!errori.empty()) {
        _operazione_finita(
            t("Download completato con {n} errore/i.", {{"n", std::to_string(errori.size())}}),
            "red");
        std::string testo;
        for (const auto& e : errori) testo += (testo.empty() ? "" : "\n") + e;
        tk::errore(t("Errori durante il download"), testo, percorso);
    } else {
        _operazione_finita(t("Download completato."), "green");
    }
    if (pannello_locale) pannello_locale->aggiorna();
}

}  // namespace ormeggio
