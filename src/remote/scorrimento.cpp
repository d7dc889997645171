#include "tk/tk.h"
#include "remote/scorrimento.h"

namespace ormeggio::scorrimento {

std::pair<std::string, std::string> treeview_scorrevole(const std::string& parent,
                                                        const std::vector<tk::Obj>& opzioni) {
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
    parole.emplace_back(tk::Obj{tk::Obj("::ormeggio::barra_se_serve"), tk::Obj(orizzontale),
                                tk::Obj(tree)});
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
    tk::chiama("ttk::scrollbar", orizzontale, "-orient", "horizontal", "-command",
               tk::Obj{tk::Obj(tree), tk::Obj("xview")});
    tk::chiama("pack", barra, "-side", "right", "-fill", "y");
    tk::chiama("pack", tree, "-side", "left", "-fill", "both", "-expand", 1);
    bool senza_selezione = false;
    for (size_t i = 0; i + 1 < opzioni.size(); ++i)
        if (opzioni[i].str() == "-selectmode" && opzioni[i + 1].str() == "none")
            senza_selezione = true;
    abilita_tastiera(tree, senza_selezione);
    return {contenitore, tree};
}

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
    tk::chiama("bind", tree, "<Button-1>", "+focus %W");
}

}  // namespace ormeggio::scorrimento
