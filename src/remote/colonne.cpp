#include "remote/colonne.h"

#include <algorithm>
#include <cstdlib>

#include "base/i18n.h"
#include "tk/tk.h"

namespace ormeggio::colonne {

namespace {

struct Aspetto {
    const char* id;
    const char* intestazione;
    int larghezza;
    const char* ancora;
    bool si_allarga;
};

const Aspetto _ASPETTO[] = {
    {"#0", "Nome", 220, "w", true},
    {"tipo", "Tipo", 70, "center", false},
    {"permessi", "Permessi", 80, "center", false},
    {"proprietario", "Proprietario", _MIN_PROPRIETARIO, "w", false},
    {"dimensione", "Dimensione", 90, "e", false},
    {"modificato", "Modificato", 130, "center", false},
};

constexpr int MARGINE = 24;
constexpr int _MIN_NOME = 160;

// Le larghezze sono pensate per il carattere a 96 DPI (interlinea di 17 punti
// schermo): con un carattere più alto, su uno schermo più fitto, crescono con lui.
int scalato(int pixel) {
    const int interlinea =
        std::atoi(tk::chiama("font", "metrics", "TkDefaultFont", "-linespace").c_str());
    const double fattore = std::max(1.0, interlinea / 17.0);
    return int(pixel * fattore + 0.5);
}

std::vector<std::string>& registrati() {
    static std::vector<std::string> r;
    return r;
}

// Il testo più largo della colonna di un albero, misurato una volta per testo
// distinto: diecimila righe hanno di solito pochi proprietari diversi.
constexpr const char* PROC_LARGHEZZA = R"tcl(
namespace eval ::ormeggio {}
proc ::ormeggio::larghezza_colonna {albero colonna carattere} {
    set visti [dict create]
    set massimo 0
    foreach id [$albero children {}] {
        set testo [$albero set $id $colonna]
        if {[dict exists $visti $testo]} continue
        dict set visti $testo 1
        set l [font measure $carattere $testo]
        if {$l > $massimo} { set massimo $l }
    }
    return $massimo
}
)tcl";

}  // namespace

void configura(const std::string& tree) {
    registrati().push_back(tree);
    for (const auto& a : _ASPETTO) {
        tk::chiama(tree, "heading", a.id, "-text", t(a.intestazione));
        tk::chiama(tree, "column", a.id, "-width", scalato(a.larghezza), "-anchor", a.ancora,
                   "-stretch", a.si_allarga ? 1 : 0);
        // Il nome non si stringe fino a sparire: oltre, l'elenco scorre di lato.
        if (a.si_allarga) tk::chiama(tree, "column", a.id, "-minwidth", scalato(_MIN_NOME));
    }
}

std::string intestazione(const std::string& id) {
    for (const auto& a : _ASPETTO)
        if (id == a.id) return t(a.intestazione);
    return id;
}

std::vector<std::string> valori(const std::string& tipo, const std::string& modo,
                                const std::string& proprietario, const std::string& dimensione,
                                const std::string& modificato) {
    return {tipo, modo, proprietario, dimensione, modificato};
}

void adatta() {
    auto& r = registrati();
    std::erase_if(r, [](const std::string& w) {
        try {
            return !tk::esiste(w);
        } catch (...) {
            return true;
        }
    });
    if (r.empty()) return;
    try {
        static bool proc_pronta = false;
        if (!proc_pronta) {
            tk::script(PROC_LARGHEZZA);
            proc_pronta = true;
        }
        const std::string carattere = "TkDefaultFont";
        int larghezza = std::max(
            _MIN_PROPRIETARIO,
            std::atoi(tk::chiama("font", "measure", carattere, t("Proprietario")).c_str()) +
                MARGINE);
        for (const auto& w : r)
            larghezza = std::max(
                larghezza,
                std::atoi(tk::chiama("::ormeggio::larghezza_colonna", w, "proprietario", carattere)
                              .c_str()) +
                    MARGINE);
        larghezza = std::min(larghezza, _MAX_PROPRIETARIO);
        for (const auto& w : r) tk::chiama(w, "column", "proprietario", "-width", larghezza);
    } catch (const tk::Errore&) {
        // Le colonne restano come stavano.
    }
}

const std::vector<std::string>& _registrati() { return registrati(); }

}  // namespace ormeggio::colonne
