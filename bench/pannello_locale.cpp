// Il pannello locale davanti a una cartella di diecimila voci: da vai_a all'ultima
// riga mostrata con la riga di stato scritta, contro uno script wish che legge la
// cartella (glob), guarda ogni voce (file lstat) e inserisce le stesse colonne.
// Uso: scripts/bench pannello_locale
#include <cstdio>
#include <cstdlib>
#include <string>

#include "banco.h"
#include "browser/locale_pane.h"

using namespace ormeggio;

namespace {

// Come un programmatore Tcl lo scriverebbe: i nomi dei proprietari si chiedono
// una volta per coppia uid:gid, le cartelle prima, i nomi senza maiuscole.
constexpr const char* WISH_ELENCA = R"tcl(
set d [lindex $argv 0]
set t0 [clock microseconds]
set cartelle {}
set file {}
set nomi_proprietari [dict create]
foreach n [glob -nocomplain -tails -directory $d * .*] {
    if {$n in {. ..}} continue
    set p [file join $d $n]
    file lstat $p st
    set chiave $st(uid):$st(gid)
    if {![dict exists $nomi_proprietari $chiave]} {
        dict set nomi_proprietari $chiave \
            "[file attributes $p -owner]:[file attributes $p -group]"
    }
    set e_cartella [expr {$st(type) eq "directory" ||
        ($st(type) eq "link" && [file isdirectory $p])}]
    set riga [list $n [list [expr {$e_cartella ? "Cartella" : "File"}] \
        [format %03o [expr {$st(mode) & 07777}]] [dict get $nomi_proprietari $chiave] \
        [expr {$e_cartella ? "" : $st(size)}] \
        [clock format $st(mtime) -format {%Y-%m-%d %H:%M}]] \
        [expr {$e_cartella ? "cartella" : "file"}]]
    if {$e_cartella} { lappend cartelle $riga } else { lappend file $riga }
}
set i 0
foreach r [concat [lsort -nocase -index 0 $cartelle] [lsort -nocase -index 0 $file]] {
    lassign $r nome valori tag
    .t insert {} end -id $i -text $nome -values $valori -tags $tag
    incr i
}
update idletasks
if {$i != [lindex $argv 1]} { error "righe: $i" }
puts [format %.3f [expr {([clock microseconds] - $t0) / 1000.0}]]
exit
)tcl";

}  // namespace

int main() {
    const std::string lavoro = prove::cartella_temporanea("banco-pannello-locale");
    banco::da_togliere().push_back(lavoro);
    ::setenv("HOME", lavoro.c_str(), 1);
    constexpr int N = 10000;
    banco::CartellaGrande grande(lavoro + "/diecimila", N, false);
    const std::string piccola = lavoro + "/piccola";
    std::filesystem::create_directory(piccola);

    banco::prepara_finestra();
    auto pane = LocalPane::crea(".", piccola);
    tk::chiama("pack", pane->frame, "-fill", "both", "-expand", 1);
    auto vai = [&](const std::string& cartella) {
        pane->vai_a(cartella);
        banco::gira_finche([&] { return !pane->riempimento_in_corso(); });
    };

    auto nostro = [&] {
        vai(piccola);  // da una cartella piccola, fuori dal tempo
        const auto t0 = banco::Orologio::now();
        vai(grande.percorso());
        tk::chiama("update", "idletasks");
        const double ms = banco::ms_da(t0);
        const auto figli = tk::chiama_obj({pane->tree, "children", ""}).lista().size();
        const auto stato = tk::chiama(pane->label_stato, "cget", "-text");
        if (figli != N || stato.find(std::to_string(N)) == std::string::npos)
            banco::fallisci("righe mostrate: " + std::to_string(figli) + ", stato: " + stato);
        return ms;
    };
    nostro();  // cache calde

    const std::string script = std::string(banco::WISH_ALBERO) + WISH_ELENCA;
    auto solo_wish = [&] {
        return std::strtod(
            banco::wish(lavoro, "elenca", script, q(grande.percorso()) + " " + std::to_string(N))
                .c_str(),
            nullptr);
    };

    std::vector<double> b;
    auto m = banco::mediane(9, {nostro, solo_wish}, &b);
    std::printf(
        "cartella locale di %d voci: LocalPane.vai_a fino all'ultima riga e allo stato: %.0f ms;"
        " wish con glob, file lstat e le stesse righe: %.0f ms (rapporto %.2f, obiettivo <= 1.5)\n",
        N, m[0], m[1], m[0] / m[1]);
    std::printf("  migliori: %.0f ms e %.0f ms (rapporto %.2f)\n", b[0], b[1], b[0] / b[1]);
    banco::fine(0);
}
