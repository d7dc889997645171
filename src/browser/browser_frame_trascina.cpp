// Trascinare la selezione da un pannello all'altro: dal locale al remoto carica,
// dal remoto al locale scarica, esattamente come i pulsanti (che, disattivati
// durante un lavoro, ignorano anche il rilascio).
#include "browser/browser_frame.h"
#include "browser/locale_pane.h"
#include "remote/remoto_pane.h"
#include "tk/tk.h"

namespace ormeggio {

namespace {

// Premere su una riga già scelta non toglie le altre (si trascinano tutte); un
// clic senza movimento sceglie poi solo quella. Oltre 10 pixel di movimento il
// trascinamento comincia, e il cursore dice se sotto c'è un posto dove lasciare.
const char* const SCRIPT_TRASCINA = R"TCL(
namespace eval ::ormeggio::trascina {}
proc ::ormeggio::trascina::premi {w x y} {
    variable stato
    set riga [$w identify item $x $y]
    set stato [dict create w $w x $x y $y attivo 0 tenuta 0 riga $riga]
    if {[$w identify region $x $y] in {tree cell} && $riga ne ""
            && $riga in [$w selection]} {
        dict set stato tenuta 1
        focus $w
        return -code break
    }
}
proc ::ormeggio::trascina::muovi {w x y X Y accetta} {
    variable stato
    if {![info exists stato] || [dict get $stato w] ne $w} return
    if {![dict get $stato attivo]} {
        if {abs($x - [dict get $stato x]) + abs($y - [dict get $stato y]) < 10} return
        if {[dict get $stato riga] eq "" || ![llength [$w selection]]} return
        dict set stato attivo 1
        dict set stato cursore [$w cget -cursor]
    }
    set sotto [winfo containing $X $Y]
    $w configure -cursor [expr {[uplevel #0 [list {*}$accetta $sotto]] ? "hand2" : "X_cursor"}]
}
proc ::ormeggio::trascina::rilascia {w X Y lascia} {
    variable stato
    if {![info exists stato] || [dict get $stato w] ne $w} return
    set s $stato
    unset stato
    if {[dict get $s attivo]} {
        $w configure -cursor [dict get $s cursore]
        uplevel #0 [list {*}$lascia [winfo containing $X $Y]]
        return -code break
    }
    if {[dict get $s tenuta]} {
        $w selection set [list [dict get $s riga]]
        $w focus [dict get $s riga]
    }
}
)TCL";

bool dentro(const std::string& widget, const std::string& contenitore) {
    return widget == contenitore || widget.rfind(contenitore + ".", 0) == 0;
}

}  // namespace

void BrowserFrame::_trascinamento() {
    static bool pronto = false;
    if (!pronto) {
        tk::script(SCRIPT_TRASCINA);
        pronto = true;
    }
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    struct Verso {
        std::string albero, destinazione, pulsante;
    };
    const Verso versi[] = {
        {pannello_locale->tree, pannello_remoto->frame, btn_carica},
        {pannello_remoto->tree, pannello_locale->frame, btn_scarica},
    };
    for (const auto& v : versi) {
        const std::string accetta = tk::comando_risultato(
            [destinazione = v.destinazione](const std::vector<std::string>& a) {
                return std::string(!a.empty() && dentro(a[0], destinazione) ? "1" : "0");
            },
            percorso);
        const std::string lascia = tk::comando(
            [debole, destinazione = v.destinazione, pulsante = v.pulsante](
                const std::vector<std::string>& a) {
                auto b = debole.lock();
                if (!b || a.empty() || !dentro(a[0], destinazione)) return;
                tk::chiama(pulsante, "invoke");
            },
            percorso);
        tk::chiama("bind", v.albero, "<ButtonPress-1>",
                   "::ormeggio::trascina::premi %W %x %y");
        tk::chiama("bind", v.albero, "<B1-Motion>",
                   tk::Obj{tk::Obj("::ormeggio::trascina::muovi"), tk::Obj("%W"), tk::Obj("%x"),
                           tk::Obj("%y"), tk::Obj("%X"), tk::Obj("%Y"), tk::Obj(accetta)}
                       .str());
        tk::chiama("bind", v.albero, "<ButtonRelease-1>",
                   tk::Obj{tk::Obj("::ormeggio::trascina::rilascia"), tk::Obj("%W"),
                           tk::Obj("%X"), tk::Obj("%Y"), tk::Obj(lascia)}
                       .str());
    }
}

}  // namespace ormeggio
