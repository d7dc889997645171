#include <thread>

#include "base/i18n.h"
#include "browser/cartella_modifiche.h"
#include "browser/diario_riscritture.h"
#include "shell/app.h"
#include "tk/tk.h"

namespace ormeggio {

void App::_ripara_scaricamenti_interrotti() {
    // Sul thread di lavoro: rimettere un file grande costa quanto copiarlo.
    std::weak_ptr<App> debole = weak_from_this();
    // Le cartelle si leggono qui: HOME e l'ambiente sono del thread dell'interfaccia.
    std::thread([debole, cartella = CARTELLA_DIARIO(), basi = basi_modifiche()] {
        // Le copie in modifica di un'esecuzione caduta: file del server, anche di root.
        togli_modifiche_rimaste(basi);
        auto testi = ripara_riscritture_interrotte(cartella);
        if (testi.empty()) return;
        tk::sul_thread_ui(debole, [debole, testi = std::move(testi)] {
            if (!debole.lock()) return;
            std::string testo;
            for (const auto& riga : testi) testo += (testo.empty() ? "" : "\n\n") + riga;
            tk::informa(t("Scaricamenti interrotti"), testo, ".");
        });
    }).detach();
}

}  // namespace ormeggio
