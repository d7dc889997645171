/*
 * Builds scrollable Treeview widgets and keeps names in their first column shortened with "…" to
 * fit, through Tcl procs loaded once into the interpreter. treeview_scorrevole assembles the
 * frame, scrollbars and key bindings. accorcia_testi adds a bind tag whose resize, release, motion
 * and leave events reshorten names and show the full one as a tooltip. Full texts of shortened
 * rows live in the Tcl array ::ormeggio::interi, keyed by "tree,row", so callers replace rows or
 * texts through righe_nuove and cambia_testo and read names back with testo_intero.
 */
#include "tk/tk.h"
#include "remote/scorrimento.h"

namespace ormeggio::scorrimento {

// Returns the frame to place and the tree path inside it; opzioni go to ttk::treeview as given,
// before the scroll options added here.
std::pair<std::string, std::string> treeview_scorrevole(const std::string& parent,
                                                        const std::vector<tk::Obj>& opzioni) {
    // The frame gets a fresh name under parent, so the fixed ".tree", ".scorri" and ".orizzontale"
    // children of two lists never clash.
    const std::string contenitore = tk::nuovo_nome(parent, "elenco");
    const std::string tree = contenitore + ".tree";
    const std::string barra = contenitore + ".scorri";
    tk::chiama("frame", contenitore);
    tk::chiama("ttk::scrollbar", barra, "-orient", "vertical", "-command",
               tk::Obj{tk::Obj(tree), tk::Obj("yview")});
    std::vector<tk::Obj> parole{"ttk::treeview", tree};
    parole.insert(parole.end(), opzioni.begin(), opzioni.end());
    parole.emplace_back("-yscrollcommand");
    parole.emplace_back(tk::Obj{tk::Obj(barra), tk::Obj("set")});
    // Quando le colonne non ci stanno (finestra stretta), una barra orizzontale
    // compare sotto l'elenco invece di tagliare le ultime colonne senza rimedio.
    const std::string orizzontale = contenitore + ".orizzontale";
    parole.emplace_back("-xscrollcommand");
    // Tk appends the visible fractions, so the proc receives bar, tree, first and last: it unpacks
    // the bar when the view spans 0 to 1 and otherwise packs it before the tree, so it takes the
    // bottom strip.
    parole.emplace_back(tk::Obj{tk::Obj("::ormeggio::barra_se_serve"), tk::Obj(orizzontale),
                                tk::Obj(tree)});
    // The proc lives in the interpreter, so one definition serves every list; the static flag is
    // shared by all calls.
    static bool proc_pronta = false;
    if (!proc_pronta) {
        tk::script(R"tcl(
namespace eval ::ormeggio {}
proc ::ormeggio::barra_se_serve {barra albero primo ultimo} {
    if {![winfo exists $barra]} return
    $barra set $primo $ultimo
    set mostrata [expr {[winfo manager $barra] ne ""}]
    if {$primo <= 0.0 && $ultimo >= 1.0} {
        if {$mostrata} { pack forget $barra }
    } elseif {!$mostrata} {
        pack $barra -side bottom -fill x -before $albero
    }
}
)tcl");
        proc_pronta = true;
    }
    tk::chiama_v(parole);
    // Created but not packed: barra_se_serve packs it only when the columns are wider than the
    // view, and does nothing if the bar no longer exists.
    tk::chiama("ttk::scrollbar", orizzontale, "-orient", "horizontal", "-command",
               tk::Obj{tk::Obj(tree), tk::Obj("xview")});
    // Packed before the tree, the vertical bar keeps its right-hand strip when the tree expands
    // into the rest.
    tk::chiama("pack", barra, "-side", "right", "-fill", "y");
    tk::chiama("pack", tree, "-side", "left", "-fill", "both", "-expand", 1);
    // With -selectmode none the arrows would move nothing, so they scroll instead; the scan reads
    // adjacent option/value pairs, e.g. "-selectmode" followed by "none" anywhere in opzioni.
    bool senza_selezione = false;
    for (size_t i = 0; i + 1 < opzioni.size(); ++i)
        if (opzioni[i].str() == "-selectmode" && opzioni[i + 1].str() == "none")
            senza_selezione = true;
    abilita_tastiera(tree, senza_selezione);
    return {contenitore, tree};
}

// Each script ends in "break" so the Treeview class bindings, which would move the focus item
// instead, do not also run.
void abilita_tastiera(const std::string& tree, bool frecce) {
    // Il percorso dell'albero è un nome di widget del programma, non un dato
    // dell'utente: si può scrivere nello script del binding.
    const std::pair<const char*, const char*> tasti[] = {
        {"<Prior>", "yview scroll -1 pages"},
        {"<Next>", "yview scroll 1 pages"},
        {"<Home>", "yview moveto 0"},
        {"<End>", "yview moveto 1"},
    };
    for (const auto& [tasto, azione] : tasti)
        tk::chiama("bind", tree, tasto, tree + " " + azione + "; break");
    if (frecce) {
        tk::chiama("bind", tree, "<Up>", tree + " yview scroll -1 units; break");
        tk::chiama("bind", tree, "<Down>", tree + " yview scroll 1 units; break");
    }
    // The "+" appends to existing Button-1 bindings instead of replacing them; the click gives the
    // tree keyboard focus so these keys reach it.
    tk::chiama("bind", tree, "<Button-1>", "+focus %W");
}

namespace {

// I testi interi delle righe accorciate stanno in ::ormeggio::interi(albero,riga);
// una riga mai accorciata ha il suo testo intero nell'albero. Un testo di n
// caratteri larghi al più quanto "W" ci sta di sicuro: i nomi corti non si misurano.
const char* const SCRIPT_ACCORCIA = R"tcl(
namespace eval ::ormeggio {}
proc ::ormeggio::accorcia {albero} {
    if {![winfo exists $albero]} return
    variable interi
    set modo $::ormeggio::accorcia_modo($albero)
    set f TkDefaultFont
    # La larghezza che il nome avrà: quella di una colonna che si allarga il Treeview
    # la ricalcola solo disegnando, e qui può essere ancora quella di prima.
    set larga [$albero column #0 -width]
    if {[$albero column #0 -stretch] && [winfo ismapped $albero]} {
        set altre 0
        foreach c [$albero cget -displaycolumns] {
            if {$c eq "#all"} { set c [$albero cget -columns] } else { set c [list $c] }
            foreach k $c { incr altre [$albero column $k -width] }
        }
        set larga [expr {max([$albero column #0 -minwidth], [winfo width $albero] - $altre - 4)}]
    }
    # lo spazio del segno di apertura e i margini della cella
    set spazio [expr {$larga - [font measure $f "M"] - 8}]
    set largo [font measure $f "W"]
    set tutti [$albero children {}]
    for {set i 0} {$i < [llength $tutti]} {incr i} {
        set id [lindex $tutti $i]
        # Un ramo (il titolo di una sezione) resta intero: si accorciano le foglie.
        set figli [$albero children $id]
        if {[llength $figli]} { lappend tutti {*}$figli; continue }
        set chiave $albero,$id
        set intero [expr {[info exists interi($chiave)] ? $interi($chiave) : [$albero item $id -text]}]
        if {[string length $intero] * $largo <= $spazio || [font measure $f $intero] <= $spazio} {
            if {[info exists interi($chiave)]} {
                $albero item $id -text $intero
                unset interi($chiave)
            }
            continue
        }
        # Il prefisso (o le due metà) più lungo che con "…" ci sta, per bisezione.
        set basso 0
        set alto [string length $intero]
        while {$basso < $alto} {
            set n [expr {($basso + $alto + 1) / 2}]
            if {[font measure $f [::ormeggio::_taglia $intero $n $modo]] <= $spazio} {
                set basso $n
            } else {
                set alto [expr {$n - 1}]
            }
        }
        set interi($chiave) $intero
        $albero item $id -text [::ormeggio::_taglia $intero $basso $modo]
    }
}
proc ::ormeggio::_taglia {testo n modo} {
    if {$modo eq "mezzo"} {
        set testa [expr {$n / 3}]
        set coda [expr {$n - $testa}]
        return "[string range $testo 0 [expr {$testa - 1}]]…[string range $testo end-[expr {$coda - 1}] end]"
    }
    return "[string range $testo 0 [expr {$n - 1}]]…"
}
proc ::ormeggio::intero {albero id} {
    variable interi
    if {[info exists interi($albero,$id)]} { return $interi($albero,$id) }
    return [$albero item $id -text]
}
proc ::ormeggio::accorcia_dopo {albero} {
    variable accorcia_attesa
    if {[info exists accorcia_attesa($albero)]} return
    set accorcia_attesa($albero) [after idle [list ::ormeggio::_accorcia_ora $albero]]
}
proc ::ormeggio::_accorcia_ora {albero} {
    variable accorcia_attesa
    unset -nocomplain accorcia_attesa($albero)
    ::ormeggio::accorcia $albero
}
# Il suggerimento con il testo intero di una riga accorciata, dopo una breve sosta.
proc ::ormeggio::suggerimento {albero x y X Y} {
    variable interi
    variable sugg_dopo
    catch {after cancel $sugg_dopo}
    set id [$albero identify item $x $y]
    set w .ormeggio_suggerimento
    if {$id eq "" || [$albero identify column $x $y] ne "#0"
            || ![info exists interi($albero,$id)]} {
        catch {wm withdraw $w}
        return
    }
    set sugg_dopo [after 400 [list ::ormeggio::_mostra_suggerimento $interi($albero,$id) $X $Y]]
}
proc ::ormeggio::_mostra_suggerimento {testo X Y} {
    set w .ormeggio_suggerimento
    if {![winfo exists $w]} {
        toplevel $w -background "#ffffe0"
        wm overrideredirect $w 1
        wm withdraw $w
        label $w.l -background "#ffffe0" -foreground black -justify left -padx 4 -pady 2 \
            -borderwidth 1 -relief solid
        pack $w.l
    }
    $w.l configure -text $testo
    wm geometry $w +[expr {$X + 12}]+[expr {$Y + 16}]
    wm deiconify $w
    raise $w
}
proc ::ormeggio::nascondi_suggerimento {} {
    variable sugg_dopo
    catch {after cancel $sugg_dopo}
    catch {wm withdraw .ormeggio_suggerimento}
}
)tcl";

}  // namespace

// In middle mode a third of the kept characters stay before "…" and the rest after, e.g. n=9 keeps
// the first 3 and the last 6; otherwise the name is cut at the end. The largest n that fits is
// found by bisection with font measure, after a cheap check that length times the width of "W"
// already fits.
void accorcia_testi(const std::string& tree, bool in_mezzo) {
    static bool pronto = false;
    if (!pronto) {
        tk::script(SCRIPT_ACCORCIA);
        // Resizes come in bursts; accorcia_dopo queues at most one idle pass per tree, so a burst
        // costs one pass.
        tk::chiama("bind", "::ormeggio::accorciato", "<Configure>", "::ormeggio::accorcia_dopo %W");
        // Trascinato il bordo di una colonna, il nome si riaccorcia al rilascio.
        tk::chiama("bind", "::ormeggio::accorciato", "<ButtonRelease-1>",
                   "+::ormeggio::accorcia_dopo %W");
        // The tooltip shows 400 ms after the pointer rests on a shortened name in column #0; each
        // motion cancels the pending one.
        tk::chiama("bind", "::ormeggio::accorciato", "<Motion>",
                   "::ormeggio::suggerimento %W %x %y %X %Y");
        tk::chiama("bind", "::ormeggio::accorciato", "<Leave>", "::ormeggio::nascondi_suggerimento");
        // Entries are keyed by widget path, so they are dropped with the tree and a later widget
        // of the same path does not inherit them.
        tk::chiama("bind", "::ormeggio::accorciato", "<Destroy>",
                   "array unset ::ormeggio::interi %W,*");
        pronto = true;
    }
    // The mode is kept per tree and read on every pass, so calling again changes later passes.
    tk::chiama("set", "::ormeggio::accorcia_modo(" + tree + ")", in_mezzo ? "mezzo" : "fine");
    // Appended after the widget's own and class tags, so the Treeview's handling of a click or
    // resize runs before the shortening.
    tk::chiama("bindtags", tree,
               tk::Obj(tk::chiama("linsert", tk::chiama("bindtags", tree), "end",
                                  "::ormeggio::accorciato")));
}

void accorcia_ora(const std::string& tree) { tk::chiama("::ormeggio::accorcia", tree); }

void cambia_testo(const std::string& tree, const std::string& riga, const std::string& testo) {
    // The old full text goes first, so the next pass measures the new text instead of restoring
    // the old one.
    tk::chiama("unset", "-nocomplain", "::ormeggio::interi(" + tree + "," + riga + ")");
    tk::chiama(tree, "item", riga, "-text", testo);
    // Deferred to idle, so several renames in one event share a single pass.
    tk::chiama("::ormeggio::accorcia_dopo", tree);
}

// Riempitore restarts row ids at "0" on each fill, so old full texts must go before new rows
// arrive, or a new row would report an old name.
void righe_nuove(const std::string& tree) {
    tk::chiama("array", "unset", "::ormeggio::interi", tree + ",*");
}

// The stored full text for a shortened row, otherwise the row's current -text.
std::string testo_intero(const std::string& tree, const std::string& riga) {
    return tk::chiama("::ormeggio::intero", tree, riga);
}

}  // namespace ormeggio::scorrimento
