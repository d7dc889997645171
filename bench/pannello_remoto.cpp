// Il pannello remoto davanti a una cartella di diecimila voci nel sito di root:
// da vai_a all'ultima riga mostrata con la riga di stato scritta (elenco con
// sudo find sul server, righe a fette), contro ssh di OpenSSH con una connessione
// master che esegue lo stesso sudo find più uno script wish che inserisce le
// stesse righe nelle stesse colonne di un Treeview tematizzato.
// Uso: scripts/bench pannello_remoto
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "banco.h"
#include "base/quotatura.h"
#include "remote/remoto_pane.h"

using namespace ormeggio;

namespace {

// Lo script wish: le righe già lette (fuori dal tempo) si inseriscono e si disegnano.
constexpr const char* WISH_INSERISCI = R"tcl(
set t0 [clock microseconds]
set i 0
foreach r $righe {
    lassign $r nome valori tag
    .t insert {} end -id $i -text $nome -values $valori -tags $tag
    incr i
}
update idletasks
puts [format %.3f [expr {([clock microseconds] - $t0) / 1000.0}]]
exit
)tcl";

}  // namespace

int main() {
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "manca ORMEGGIO_SSH_FATTI (usare scripts/bench)\n");
        return 2;
    }
    const std::string lavoro = prove::cartella_temporanea("banco-pannello-remoto");
    banco::da_togliere().push_back(lavoro);
    ::setenv("HOME", lavoro.c_str(), 1);
    constexpr int N = 10000;
    banco::CartellaGrande grande(f["SITO"] + "/pubblico/banco-diecimila", N, true);

    banco::prepara_finestra();
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    bool libero = false;
    std::optional<std::string> messaggio;
    auto pane = RemotoPane::crea(".", conn, conn->apri_sftp(), f["SITO"], f["PASSWORD"], {},
                                 [&](const std::optional<std::string>& m, const std::string&) {
                                     libero = true;
                                     messaggio = m;
                                 });
    tk::chiama("pack", pane->frame, "-fill", "both", "-expand", 1);
    banco::gira_finche([&] { return libero; });
    auto vai = [&](const std::string& cartella) {
        libero = false;
        pane->vai_a(cartella);
        banco::gira_finche([&] { return libero; });
        if (messaggio) banco::fallisci("vai_a " + cartella + ": " + *messaggio);
    };

    auto nostro = [&] {
        vai(f["SITO"]);  // da una cartella piccola, fuori dal tempo
        const auto t0 = banco::Orologio::now();
        vai(grande.percorso());
        tk::chiama("update", "idletasks");
        const double ms = banco::ms_da(t0);
        const auto figli = tk::chiama_obj({pane->tree, "children", ""}).lista().size();
        if (figli != N || pane->riempimento_in_corso())
            banco::fallisci("righe mostrate: " + std::to_string(figli));
        return ms;
    };
    nostro();  // cache calde sul server e nel programma

    // Le stesse righe per wish, come le mostra il pannello.
    banco::scrivi_righe(pane->tree, lavoro + "/righe.txt");
    const std::string script =
        std::string(banco::WISH_ALBERO) + banco::WISH_LEGGI_RIGHE + WISH_INSERISCI;
    auto solo_wish = [&] {
        return std::strtod(
            banco::wish(lavoro, "inserisci", script, ormeggio::q(lavoro + "/righe.txt")).c_str(),
            nullptr);
    };

    // ssh di OpenSSH: una connessione master con la chiave, aperta prima di misurare;
    // la password di sudo passa dallo standard input, come fa il programma.
    const std::string opzioni =
        "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR -i " +
        q(f["CHIAVE_ED25519"]) + " -p " + f["PORTA"] + " -o ControlPath=" + q(lavoro + "/master");
    const std::string destinazione = f["UTENTE"] + "@" + f["HOST"];
    banco::shell("ssh " + opzioni + " -o ControlMaster=yes -o ControlPersist=120 -fN " +
                 destinazione);
    const std::string find = std::string("sudo -S -p '' find -H ") + q(grande.percorso()) +
                             " -maxdepth 1 -mindepth 1 -printf '" + Remoto::_FORMATO_FIND + "'";
    auto ssh_find = [&](const std::string& uscita) {
        const auto t0 = banco::Orologio::now();
        FILE* p = ::popen(
            ("ssh " + opzioni + " " + destinazione + " " + q(find) + " >" + uscita).c_str(), "w");
        if (!p) banco::fallisci("popen ssh");
        std::fprintf(p, "%s\n", f["PASSWORD"].c_str());
        if (::pclose(p) != 0) banco::fallisci("ssh " + find);
        return banco::ms_da(t0);
    };
    ssh_find(q(lavoro + "/uscita"));
    {
        const auto uscita = prove::leggi_file(lavoro + "/uscita");
        if (std::count(uscita.begin(), uscita.end(), '\0') != N)
            banco::fallisci("ssh find: voci diverse da " + std::to_string(N));
    }

    // Le parti del nostro tempo: la prova SFTP che la meta è una cartella (che
    // l'utente SSH non può guardare) e l'elenco del motore (sudo find e lettura).
    auto motore = pane->motore;
    auto solo_stat = [&] {
        const auto t0 = banco::Orologio::now();
        try {
            motore->sftp->stat(grande.percorso());
        } catch (...) {
        }
        return banco::ms_da(t0);
    };
    auto solo_elenco = [&] {
        const auto t0 = banco::Orologio::now();
        auto [voci, errore] = motore->_elenco(grande.percorso());
        if (errore || voci.size() != N) banco::fallisci("_elenco");
        return banco::ms_da(t0);
    };
    std::vector<double> b;
    auto m = banco::mediane(
        9, {nostro, [&] { return ssh_find("/dev/null"); }, solo_wish, solo_stat, solo_elenco}, &b);
    const double somma = m[1] + m[2];
    std::printf(
        "cartella di %d voci con sudo: RemotoPane.vai_a fino all'ultima riga e allo stato: %.0f ms;"
        " ssh con master \"sudo find\": %.0f ms + wish che inserisce le righe: %.0f ms = %.0f ms"
        " (rapporto %.2f, obiettivo <= 1.5)\n",
        N, m[0], m[1], m[2], somma, m[0] / somma);
    std::printf("  migliori: %.0f ms; %.0f + %.0f = %.0f ms (rapporto %.2f)\n", b[0], b[1], b[2],
                b[1] + b[2], b[0] / (b[1] + b[2]));
    std::printf(
        "  di cui: stat SFTP della meta %.0f ms, elenco del motore (sudo find) %.0f ms, il resto"
        " (ordine, righe, colonne, stato) %.0f ms\n",
        m[3], m[4], m[0] - m[3] - m[4]);

    banco::shell("ssh " + opzioni + " -O exit " + destinazione + " 2>/dev/null || true");
    banco::fine(0);
}
