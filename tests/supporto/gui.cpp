/*
 * Sets up Tk for tests with real windows. A Tcl script replaces the standard dialogs and the text
 * prompt with procedures that log each call and return the next queued answer. `<Invio>` is
 * resolved to the `-default` button or the first button of the dialog type. `premi_tasto` runs a
 * widget's bindtag scripts in order, stopping on a break (code 3) and re-raising errors (code 1).
 * A test calls `prepara_tk` first, queues answers with `risposte_dialoghi`, acts, then reads
 * `dialoghi_chiamati`.
 */
#include "supporto/gui.h"

#include "base/i18n.h"
#include "shell/app.h"
#include "tk/tk.h"

namespace prove {

namespace {

// Ogni dialogo registra la chiamata e restituisce la prossima risposta ("" se finite).
const char* SCRIPT_DIALOGHI = R"TCL(
namespace eval ::prove { variable risposte {}; variable chiamate {} }
proc ::prove::_registra {nome argomenti} {
    set testo ""
    foreach {k v} $argomenti {
        if {$k in {-message -title}} { append testo "$k=$v " }
    }
    lappend ::prove::chiamate [list $nome $argomenti]
    set r [lindex $::prove::risposte 0]
    set ::prove::risposte [lrange $::prove::risposte 1 end]
    # Invio sul dialogo: il pulsante predefinito, o il primo del tipo come fa Tk.
    if {$r eq "<Invio>"} {
        set r [dict get {ok ok okcancel ok yesno yes yesnocancel yes retrycancel retry abortretryignore abort} \
                   [expr {[dict exists $argomenti -type] ? [dict get $argomenti -type] : "ok"}]]
        if {[dict exists $argomenti -default]} { set r [dict get $argomenti -default] }
    }
    return $r
}
foreach p {tk_messageBox tk_chooseDirectory tk_getOpenFile tk_getSaveFile} {
    proc $p args [format {return [::prove::_registra %s $args]} $p]
}
proc ::prove::premi_tasto {w sequenza} {
    foreach tag [bindtags $w] {
        set script [bind $tag $sequenza]
        if {$script eq ""} continue
        set codice [catch {uplevel #0 [string map [list %W $w %% %] $script]} r]
        if {$codice == 3} break
        if {$codice == 1} { return -code error $r }
    }
}
proc ::ormeggio::chiedi_testo {titolo richiesta iniziale genitore ok annulla} {
    set r [::prove::_registra chiedi_testo [list -title $titolo -message $richiesta -initial $iniziale]]
    return $r
}
)TCL";

}  // namespace

void prepara_tk() {
    // Tk and the replacement script are set up once per process; later calls only reset state.
    if (!tk::inizializzato()) {
        tk::inizializza("ormeggio-prova");
        tk::script(SCRIPT_DIALOGHI);
    }
    // Destroying every child of the root window keeps an earlier test's widgets from answering
    // this test's events.
    for (const auto& figlio : tk::Obj(tk::chiama("winfo", "children", ".")).lista())
        tk::chiama("destroy", figlio);
    tk::chiama(".", "configure", "-menu", "");
    tk::script("set ::prove::risposte {}; set ::prove::chiamate {}");
    // Processing pending events lets the destroys and menu removal take effect before the test
    // builds new windows.
    tk::elabora_eventi();
}

void risposte_dialoghi(const std::vector<std::string>& risposte) {
    tk::chiama("set", "::prove::risposte", tk::Obj(risposte));
}

void premi_tasto(const std::string& widget, const std::string& sequenza) {
    tk::chiama("::prove::premi_tasto", widget, sequenza);
}

std::vector<std::string> dialoghi_chiamati() {
    std::vector<std::string> r;
    // Each logged call is a list of name and arguments, e.g. `tk_messageBox` with `-title Errore
    // -message x` gives "tk_messageBox -title=Errore -message=x"; other options are dropped.
    for (const auto& c : tk::Obj(tk::chiama("set", "::prove::chiamate")).lista()) {
        auto parti = tk::dividi_lista(c);
        std::string riga = parti.at(0);
        auto argomenti = tk::dividi_lista(parti.at(1));
        // Stepping by pairs with `i + 1 < size` skips a trailing option that has no value.
        for (size_t i = 0; i + 1 < argomenti.size(); i += 2)
            if (argomenti[i] == "-message" || argomenti[i] == "-title")
                riga += " " + argomenti[i] + "=" + argomenti[i + 1];
        r.push_back(riga);
    }
    return r;
}

void prepara_finestra_login() {
    // The language is set before any window is built, so the login form's texts come out in
    // Italian.
    ormeggio::set_language("it");
    prepara_tk();
    tk::chiama("ttk::style", "theme", "use", "clam");
    tk::chiama("wm", "geometry", ".", ormeggio::GEOMETRIA_LOGIN);
}

}  // namespace prove
