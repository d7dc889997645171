// colonne::adatta() con due alberi registrati di diecimila righe ciascuno (i due
// pannelli), contro lo stesso lavoro scritto in Tcl semplice nello stesso
// interprete: il proprietario di ogni riga letto e misurato con il carattere.
// Uso: scripts/bench adatta_colonne
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "banco.h"
#include "remote/colonne.h"
#include "remote/scorrimento.h"

using namespace ormeggio;

namespace {

// The plain-Tcl baseline measures the heading and then every row's proprietario value with
// TkDefaultFont, keeping the widest. It adds 24 px and clamps the result to 170..320, so a widest
// text of 100 px gives max(124, 170) = 170 and one of 400 px gives 320. The same width is then set
// on every tree passed in.
constexpr const char* TCL_SEMPLICE = R"tcl(
proc ::banco::adatta_semplice {alberi} {
    set massimo [font measure TkDefaultFont Proprietario]
    foreach albero $alberi {
        foreach id [$albero children {}] {
            set l [font measure TkDefaultFont [$albero set $id proprietario]]
            if {$l > $massimo} { set massimo $l }
        }
    }
    set larghezza [expr {min(max($massimo + 24, 170), 320)}]
    foreach albero $alberi { $albero column proprietario -width $larghezza }
}
)tcl";

}  // namespace

int main() {
    const std::string lavoro = prove::cartella_temporanea("banco-adatta");
    // The folder is registered before HOME is pointed at it, so banco::fine removes it on failure
    // as well as on success.
    banco::da_togliere().push_back(lavoro);
    ::setenv("HOME", lavoro.c_str(), 1);
    constexpr int N = 10000;
    banco::prepara_finestra();
    // The ::banco namespace must exist before TCL_SEMPLICE defines adatta_semplice inside it.
    tk::script("namespace eval ::banco {}");
    tk::script(TCL_SEMPLICE);

    // Due alberi come quelli dei pannelli, con pochi proprietari diversi come in
    // una cartella vera.
    const char* proprietari[] = {"root:www-data", "www-data:www-data", "deploy:deploy",
                                 "utente-con-un-nome-lungo:gruppo-con-un-nome-lungo"};
    std::vector<std::string> alberi;
    for (int a = 0; a < 2; ++a) {
        // The column names from colonne::COLONNE become a Tcl list for -columns, so both trees
        // have the same columns as the panels.
        std::vector<tk::Obj> colonne_obj(colonne::COLONNE.begin(), colonne::COLONNE.end());
        auto [contenitore, albero] =
            scorrimento::treeview_scorrevole(".", {"-columns", tk::Obj(colonne_obj)});
        colonne::configura(albero);
        tk::chiama("pack", contenitore, "-side", "left", "-fill", "both", "-expand", 1);
        for (int i = 0; i < N; ++i) {
            // Most rows take index 0 (root:www-data). Multiples of 97 take 1 + i % 3 instead: i=0
            // gives 1, i=97 gives 2, and i=194 gives 3, the long name. That makes 104 rows of
            // 10000 with a different owner.
            const std::string proprietario = proprietari[(i % 97 == 0) ? 1 + i % 3 : 0];
            tk::chiama(albero, "insert", "", "end", "-id", i, "-text",
                       "file-" + std::to_string(i) + ".php", "-values",
                       tk::Obj(colonne::valori("File", "640", proprietario, std::to_string(i * 7),
                                               "2026-12-12 16:00")));
        }
        alberi.push_back(albero);
    }
    tk::chiama("update");
    // adatta() works on the registered trees, so exactly these two must be registered. The Tcl
    // proc then gets the same two paths and measures the same rows.
    if (colonne::_registrati().size() != 2) banco::fallisci("alberi registrati");

    // This runs 15 rounds that alternate the two measures. m[0] is the median for
    // colonne::adatta() and m[1] is the median for the Tcl proc, both in milliseconds.
    auto m = banco::mediane(15, {[] {
                                     // Each measure starts with an update, so redrawing left over
                                     // from the previous measure is not timed.
                                     tk::chiama("update");
                                     const auto t0 = banco::Orologio::now();
                                     colonne::adatta();
                                     return banco::ms_da(t0);
                                 },
                                 [&] {
                                     tk::chiama("update");
                                     const auto t0 = banco::Orologio::now();
                                     // The two tree paths go in as one Tcl list, matching foreach
                                     // albero $alberi.
                                     tk::chiama("::banco::adatta_semplice", tk::Obj(alberi));
                                     return banco::ms_da(t0);
                                 }});
    // In every round the Tcl proc runs last, so this width is the one it set.
    const auto larghezza = tk::chiama(alberi[0], "column", "proprietario", "-width");
    // A ratio below 1 means colonne::adatta() beat the plain Tcl.
    std::printf(
        "colonne::adatta() su 2 alberi di %d righe: %.1f ms (obiettivo <= 50); Tcl semplice, una"
        " misura per riga: %.1f ms (rapporto %.2f); larghezza %s\n",
        N, m[0], m[1], m[0] / m[1], larghezza.c_str());
    // fine flushes output, removes the temporary home and exits without running destructors.
    banco::fine(0);
}
