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
constexpr int _MIN_NOME = 160, _MIN_NOME_STRETTO = 120;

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

// Le due misure del proprietario: quella dei limiti 170-320 e quella compatta
// (intestazione o proprietario più lungo), per quando la finestra è stretta.
int g_proprietario = 0, g_proprietario_compatto = 0;
bool g_manuali = false;

int misura(const std::string& testo) {
    return std::atoi(tk::chiama("font", "measure", "TkDefaultFont", testo).c_str());
}

// Il testo più lungo (in caratteri) di una colonna di tutti gli alberi: le cifre
// hanno tutte la stessa larghezza, non serve misurarli uno a uno.
constexpr const char* PROC_PIU_LUNGO = R"tcl(
proc ::ormeggio::testo_piu_lungo {alberi colonna} {
    set r ""
    foreach albero $alberi {
        foreach id [$albero children {}] {
            set testo [$albero set $id $colonna]
            if {[string length $testo] > [string length $r]} { set r $testo }
        }
    }
    return $r
}
)tcl";

void assicura_proc() {
    static bool pronte = false;
    if (pronte) return;
    tk::script(PROC_LARGHEZZA);
    tk::script(PROC_PIU_LUNGO);
    const std::string cmd = tk::comando([](const std::vector<std::string>&) { adatta_alla_larghezza(); });
    // Un ridimensionamento produce molti <Configure>: si adatta una volta, a riposo.
    tk::chiama("bind", "::ormeggio::colonne", "<Configure>",
               "if {![info exists ::ormeggio::_colonne_attese]} {"
               " set ::ormeggio::_colonne_attese [after idle {unset ::ormeggio::_colonne_attese; " +
                   cmd + "}] }");
    // Un bordo d'intestazione trascinato: da lì le larghezze sono dell'utente.
    const std::string manuali =
        tk::comando([](const std::vector<std::string>&) { larghezze_manuali(true); });
    tk::chiama("bind", "::ormeggio::colonne", "<ButtonPress-1>",
               "if {[%W identify region %x %y] eq \"separator\"} { " + manuali + " }");
    pronte = true;
}

}  // namespace

void configura(const std::string& tree) {
    assicura_proc();
    registrati().push_back(tree);
    tk::chiama("bindtags", tree,
               tk::Obj(tk::chiama("linsert", tk::chiama("bindtags", tree), "end",
                                  "::ormeggio::colonne")));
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
        assicura_proc();
        const std::string carattere = "TkDefaultFont";
        int larghezza = std::atoi(tk::chiama("font", "measure", carattere, t("Proprietario")).c_str()) +
                        MARGINE;
        for (const auto& w : r)
            larghezza = std::max(
                larghezza,
                std::atoi(tk::chiama("::ormeggio::larghezza_colonna", w, "proprietario", carattere)
                              .c_str()) +
                    MARGINE);
        g_proprietario_compatto = std::min(larghezza, _MAX_PROPRIETARIO);
        larghezza = std::clamp(larghezza, _MIN_PROPRIETARIO, _MAX_PROPRIETARIO);
        g_proprietario = larghezza;
        for (const auto& w : r) tk::chiama(w, "column", "proprietario", "-width", larghezza);
        adatta_alla_larghezza();
    } catch (const tk::Errore&) {
        // Le colonne restano come stavano.
    }
}

namespace {

int misura_intestazione(const std::string& id) {
    return std::atoi(tk::chiama("font", "measure", "TkHeadingFont", intestazione(id)).c_str());
}

// Il tipo più largo mostrato ("Collegamento" c'è solo dove ci sono collegamenti).
int misura_tipi(const std::vector<tk::Obj>& alberi) {
    int r = misura(t("Cartella"));
    for (const auto& a : alberi)
        r = std::max(r, std::atoi(tk::chiama("::ormeggio::larghezza_colonna", a, "tipo",
                                             "TkDefaultFont")
                                      .c_str()));
    return r;
}

// Quanto chiedono intestazione e contenuto di ogni colonna dei dati, mai più della base.
std::vector<std::pair<std::string, int>> _compatte(std::vector<std::pair<std::string, int>> base,
                                                   const std::vector<tk::Obj>& alberi) {
    const int margine = scalato(14);
    for (auto& [id, l] : base) {
        int c = misura_intestazione(id);
        if (id == "tipo")
            c = std::max(c, misura_tipi(alberi));
        else if (id == "permessi")
            c = std::max(c, misura("0000"));
        else if (id == "modificato")
            c = std::max(c, misura("0000-00-00 00:00"));
        else if (id == "dimensione")
            c = std::max(c, misura(tk::chiama("::ormeggio::testo_piu_lungo", tk::Obj(alberi),
                                              "dimensione")));
        l = id == "proprietario" && g_proprietario_compatto ? std::min(l, g_proprietario_compatto)
                                                            : std::min(l, c + margine);
    }
    return base;
}

// Le misure di base, mai più strette della loro intestazione ("Permissions") né,
// per il tipo, dei tipi mostrati.
std::vector<std::pair<std::string, int>> _di_base(const std::vector<tk::Obj>& alberi) {
    std::vector<std::pair<std::string, int>> r;
    for (const auto& a : _ASPETTO) {
        if (a.si_allarga) continue;
        const std::string id = a.id;
        int l = std::max(id == "proprietario" && g_proprietario ? g_proprietario
                                                                : scalato(a.larghezza),
                         misura_intestazione(id) + scalato(14));
        if (id == "tipo") l = std::max(l, misura_tipi(alberi) + scalato(14));
        r.emplace_back(id, l);
    }
    return r;
}

}  // namespace

int larghezza_compatta() {
    assicura_proc();
    std::vector<tk::Obj> alberi;
    for (const auto& w : registrati())
        if (tk::esiste(w)) alberi.emplace_back(w);
    int somma = scalato(_MIN_NOME);
    for (const auto& [id, l] : _compatte(_di_base(alberi), alberi)) somma += l;
    return somma;
}

void larghezze_manuali(bool si) { g_manuali = si; }
bool larghezze_manuali() { return g_manuali; }

void adatta_alla_larghezza() {
    auto& r = registrati();
    std::erase_if(r, [](const std::string& w) { return !tk::esiste(w); });
    if (r.empty() || g_manuali) return;
    try {
        int disponibile = 0;
        std::vector<tk::Obj> alberi;
        for (const auto& w : r) {
            alberi.emplace_back(w);
            if (tk::chiama("winfo", "ismapped", w) != "1") continue;
            const int l = std::atoi(tk::chiama("winfo", "width", w).c_str());
            disponibile = disponibile ? std::min(disponibile, l) : l;
        }
        if (!disponibile) return;
        // Le misure pensate per lo schermo, se ci stanno con il nome; altrimenti quanto
        // chiedono intestazione e contenuto, perché nome, dimensione e data restino in vista.
        auto larghezze = _di_base(alberi);
        int somma = scalato(_MIN_NOME);
        for (const auto& [id, l] : larghezze) somma += l;
        // Compatte, anche il nome può stringersi un po' di più: la finestra d'apertura
        // è larga per il nome a 160, ma dopo il primo elenco un tipo "Collegamento" o
        // un proprietario lungo possono chiedere qualcosa in più.
        const bool compatte = somma > disponibile;
        if (compatte) larghezze = _compatte(larghezze, alberi);
        for (const auto& w : r)
            tk::chiama(w, "column", "#0", "-minwidth", scalato(compatte ? _MIN_NOME_STRETTO : _MIN_NOME));
        for (const auto& w : r) {
            bool cambiate = false;
            for (const auto& [id, l] : larghezze)
                if (tk::chiama(w, "column", id, "-width") != std::to_string(l)) {
                    tk::chiama(w, "column", id, "-width", l);
                    cambiate = true;
                }
            // Il nome ha un'altra larghezza: i nomi accorciati si rifanno.
            if (cambiate) tk::chiama("catch", tk::Obj{tk::Obj("::ormeggio::accorcia_dopo"), tk::Obj(w)});
        }
    } catch (const tk::Errore&) {
    }
}

const std::vector<std::string>& _registrati() { return registrati(); }

}  // namespace ormeggio::colonne
