// etichetta: gui
// La finestra vera a 96, 144 e 192 DPI, in italiano e in inglese, e su uno schermo
// di 1366×768: ogni controllo mostrato sta dentro la finestra e ha lo spazio che il
// suo testo chiede; le righe degli elenchi sono alte quanto il carattere.
// Con ORMEGGIO_FOTO=cartella salva anche una schermata di ogni caso.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <cstdlib>
#include <iostream>
#include <filesystem>

#include "base/i18n.h"
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "remote/remoto_pane.h"
#include "sessions/login_frame.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

// Ogni controllo mostrato sotto w che esce dalla finestra o è più stretto (o più
// basso) di quanto chiede il suo testo: "percorso motivo".
const char* SCRIPT_MISURE = R"TCL(
proc ::prove::controlli_tagliati {w finestra {in_area 0}} {
    set r {}
    set fx [winfo rootx $finestra]; set fy [winfo rooty $finestra]
    set fl [winfo width $finestra]; set fa [winfo height $finestra]
    foreach f [winfo children $w] {
        if {![winfo ismapped $f] || [winfo toplevel $f] ne $finestra} continue
        set classe [winfo class $f]
        if {$classe in {Button TButton Label TLabel TCheckbutton Checkbutton Entry TEntry
                        Listbox Treeview TProgressbar}} {
            set x [winfo rootx $f]; set y [winfo rooty $f]
            # Dentro un'area che scorre conta solo la larghezza: in alto e in basso
            # si arriva scorrendo (e il fuoco ci porta da solo).
            if {$x < $fx || $x + [winfo width $f] > $fx + $fl
                    || (!$in_area && ($y < $fy || $y + [winfo height $f] > $fy + $fa))} {
                lappend r "$f fuori"
            } elseif {$classe in {Button TButton TCheckbutton Checkbutton}
                      && ([winfo reqwidth $f] > [winfo width $f]
                          || [winfo reqheight $f] > [winfo height $f])} {
                lappend r "$f tagliato"
            } elseif {$classe in {Entry TEntry} && [winfo width $f]
                      < min([winfo reqwidth $f], [font measure TkDefaultFont 0000000000])} {
                # un campo largo meno di dieci cifre non mostra quel che contiene
                lappend r "$f tagliato"
            } elseif {$classe in {Label TLabel} && [$f cget -text] ne ""
                      && [winfo reqheight $f] > [winfo height $f]} {
                lappend r "$f tagliato"
            }
        }
        lappend r {*}[::prove::controlli_tagliati $f $finestra [expr {$in_area || $classe eq "Canvas"}]]
    }
    return $r
}
# Il fratello (mostrato, più in alto nell'ordine di sovrapposizione) che copre w.
proc ::prove::coperto {w} {
    set x [winfo rootx $w]; set y [winfo rooty $w]
    set x2 [expr {$x + [winfo width $w]}]; set y2 [expr {$y + [winfo height $w]}]
    set fratelli [winfo children [winfo parent $w]]
    foreach f [lrange $fratelli [expr {[lsearch -exact $fratelli $w] + 1}] end] {
        if {![winfo ismapped $f]} continue
        set fx [winfo rootx $f]; set fy [winfo rooty $f]
        if {$fx < $x2 && $fx + [winfo width $f] > $x && $fy < $y2 && $fy + [winfo height $f] > $y} {
            return $f
        }
    }
    return ""
}
# I campi di w che, preso il fuoco, restano fuori dalla parte visibile della loro area.
proc ::prove::campi_nascosti_col_fuoco {w} {
    set r {}
    foreach f [winfo children $w] {
        if {[winfo class $f] eq "TEntry" && [winfo ismapped $f]} {
            focus -force $f
            update
            set c $f
            while {$c ne "." && [winfo class $c] ne "Canvas"} { set c [winfo parent $c] }
            if {$c ne "."} {
                set y [winfo rooty $f]; set cy [winfo rooty $c]
                if {$y < $cy || $y + [winfo height $f] > $cy + [winfo height $c]} {
                    lappend r $f
                }
            }
        }
        lappend r {*}[::prove::campi_nascosti_col_fuoco $f]
    }
    return $r
}
)TCL";

class Disposizione : public ::testing::TestWithParam<std::tuple<int, const char*>> {
  protected:
    prove::CasaTemporanea casa;
    std::shared_ptr<App> app;
    double scala_di_prima = 0;

    void SetUp() override {
        prove::prepara_tk();
        tk::script(SCRIPT_MISURE);
        scala_di_prima = std::stod(tk::chiama("tk", "scaling"));
    }
    void TearDown() override {
        if (app) {
            app->frame_browser.reset();
            app->frame_login.reset();
        }
        app.reset();
        imposta_scala(scala_di_prima);
        set_language("it");
    }
    // La scala cambiata vale per i caratteri creati dopo: quelli con nome si rifanno.
    static void imposta_scala(double scala) {
        tk::chiama("tk", "scaling", scala);
        for (const auto& f : tk::Obj(tk::chiama("font", "names")).lista())
            tk::chiama("font", "configure", f, "-size",
                       tk::chiama("font", "configure", f, "-size"));
    }
    std::vector<std::string> tagliati() {
        tk::chiama("update");
        return tk::Obj(tk::chiama("::prove::controlli_tagliati", ".", ".")).lista();
    }
    void foto(const std::string& nome) {
        const char* cartella = std::getenv("ORMEGGIO_FOTO");
        if (!cartella) return;
        tk::chiama("update");
        std::system(("import -window root " + std::string(cartella) + "/" + nome + ".png").c_str());
    }
};

TEST_P(Disposizione, OgniControlloDentroEIntero) {
    const auto [dpi, lingua] = GetParam();
    std::filesystem::create_directories(casa.percorso() + "/.config/approdo");
    prove::scrivi_file(casa.percorso() + "/.config/approdo/impostazioni.json",
                       std::string("{\"lingua\": \"") + lingua + "\"}");
    imposta_scala(dpi / 72.0);
    app = App::crea();
    tk::chiama("wm", "deiconify", ".");
    tk::chiama("update");
    const std::string caso = std::to_string(dpi) + "dpi-" + lingua;

    // Le righe degli elenchi e le caselle seguono il carattere.
    const int interlinea = std::stoi(tk::chiama("font", "metrics", "TkDefaultFont", "-linespace"));
    EXPECT_GE(std::stoi(tk::chiama("ttk::style", "lookup", "Treeview", "-rowheight")), interlinea);
    EXPECT_GE(std::stoi(tk::chiama("ttk::style", "lookup", "TCheckbutton", "-indicatorsize")),
              interlinea / 2);

    EXPECT_EQ(tagliati(), std::vector<std::string>{}) << "accesso " << caso;
    foto("accesso-" + caso);
    // Su uno schermo di 1366×768 il modulo scorre: pulsanti sempre in vista, e ogni
    // campo raggiunto con il fuoco si mostra.
    // (la misura minima chiesta dal contenuto, su quello schermo, non lo supererebbe)
    tk::chiama("wm", "minsize", ".", 1, 1);
    tk::chiama("wm", "geometry", ".", "1366x720");
    tk::chiama("update");
    ASSERT_EQ(tk::chiama("winfo", "height", "."), "720");
    EXPECT_EQ(tagliati(), std::vector<std::string>{}) << "accesso 1366x720 " << caso;
    EXPECT_EQ(tk::Obj(tk::chiama("::prove::campi_nascosti_col_fuoco", ".")).lista(),
              std::vector<std::string>{})
        << caso;
    foto("accesso-1366-" + caso);

    auto client = ssh::Connessione::connetti(prove::parametri_server_prova());
    app->on_connesso(client, client->apri_sftp(), "/", casa.percorso(), std::nullopt,
                     std::string("Sito di prova"));
    ASSERT_TRUE(tk::attendi_finche([&] { return !app->frame_browser->occupato(); }, 20s));
    foto("browser-" + caso);
    EXPECT_EQ(tagliati(), std::vector<std::string>{}) << "browser " << caso;
    // Il campo del percorso e "Vai" si vedono davvero (non coperti né tolti).
    for (const auto& [campo, vai] :
         {std::pair{app->frame_browser->pannello_locale->entry_percorso,
                    app->frame_browser->pannello_locale->btn_vai},
          std::pair{app->frame_browser->pannello_remoto->entry_percorso,
                    app->frame_browser->pannello_remoto->btn_vai}})
        for (const auto& w : {campo, vai}) {
            EXPECT_EQ(tk::chiama("winfo", "viewable", w), "1") << w << " " << caso;
            EXPECT_EQ(tk::chiama("::prove::coperto", w), "") << w << " " << caso;
        }
    if (dpi != 96) return;
    // Alla misura d'apertura nome, dimensione e data si vedono in tutti e due i
    // pannelli senza scorrere: le colonne stanno nella larghezza dell'elenco.
    for (const auto& tree : {app->frame_browser->pannello_locale->tree,
                             app->frame_browser->pannello_remoto->tree}) {
        const std::string prima = tk::Obj(tk::chiama(tree, "children", "")).lista().at(0);
        for (const char* c : {"dimensione", "modificato"}) {
            // La cella per intero dentro la parte visibile dell'elenco.
            const auto riquadro = tk::Obj(tk::chiama(tree, "bbox", prima, c)).lista();
            ASSERT_EQ(riquadro.size(), 4u) << tree << " " << c << " " << caso;
            EXPECT_EQ(std::stoi(riquadro[2]), std::stoi(tk::chiama(tree, "column", c, "-width")))
                << tree << " " << c << " " << caso;
            EXPECT_LE(std::stoi(riquadro[0]) + std::stoi(riquadro[2]),
                      std::stoi(tk::chiama("winfo", "width", tree)))
                << tree << " " << c << " " << caso;
        }
        EXPECT_GE(std::stoi(tk::chiama(tree, "column", "#0", "-width")), 120) << tree << " " << caso;
    }

    // Uno schermo di 1366×768: la finestra ci sta e i controlli anche.
    EXPECT_EQ(geometria_adatta("", GEOMETRIA_CONNESSO, 1366, 768), "1366x720");
    tk::chiama("wm", "geometry", ".", "1366x720");
    EXPECT_EQ(tagliati(), std::vector<std::string>{}) << "browser 1366x720 " << caso;
    foto("browser-1366-" + caso);
}

INSTANTIATE_TEST_SUITE_P(ScaleELingue, Disposizione,
                         ::testing::Combine(::testing::Values(96, 144, 192),
                                            ::testing::Values("it", "en")),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "dpi_" +
                                    std::get<1>(info.param);
                         });

}  // namespace
