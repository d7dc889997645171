// La finestra non si ferma: nel ciclo di eventi del programma un timer Tk di 20 ms
// tiene il suo ritardo peggiore mentre (a) il pannello remoto elenca e mostra una
// cartella di diecimila voci con sudo e (b) un invio SFTP di un file grande gira
// sulla stessa connessione mentre il pannello si aggiorna. Termine di paragone: lo
// stesso timer in wish mentre inserisce le stesse righe in un colpo solo.
// Uso: reattivita [MiB dell'invio, 256 se manca]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "banco.h"
#include "remote/remoto_pane.h"
#include "supporto/carico_ssh.h"

using namespace ormeggio;

namespace {

// After 100 ms, inserts every row in one Tcl loop that never yields to the event loop. 100 ms
// later it prints the heartbeat's worst delay, scaled by 1000 as in ferma_battito. vwait keeps the
// event loop running until exit.
constexpr const char* WISH_IN_UN_COLPO = R"tcl(
::banco::avvia
after 100 {
    set i 0
    foreach r $righe {
        lassign $r nome valori tag
        .t insert {} end -id $i -text $nome -values $valori -tags $tag
        incr i
    }
    after 100 { puts [format %.1f [expr {[::banco::ferma] / 1000.0}]]; exit }
}
vwait per_sempre
)tcl";

// Takes the element at size/2, the upper middle for even counts, and returns 0 for an empty
// vector.
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Stops the Tcl heartbeat and scales its result down by 1000, the same scaling as the wish script,
// so both sides print in the same unit.
double ferma_battito() {
    return std::strtod(tk::script("::banco::ferma").c_str(), nullptr) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes strtoul return 0 MiB.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "manca ORMEGGIO_SSH_FATTI (usare scripts/bench)\n");
        return 2;
    }
    const std::string lavoro = prove::cartella_temporanea("banco-reattivita");
    banco::da_togliere().push_back(lavoro);
    ::setenv("HOME", lavoro.c_str(), 1);
    constexpr int N = 10000;
    banco::CartellaGrande grande(f["SITO"] + "/pubblico/banco-reattivita", N, true);
    const std::string origine = lavoro + "/grande.bin";
    // The size in bytes is mib << 20: with the default 256 that is 268435456.
    prove::scrivi_casuale(origine, static_cast<uint64_t>(mib) << 20);

    banco::prepara_finestra();
    // Loads the heartbeat procedures that ::banco::avvia and ::banco::ferma call later.
    tk::script(banco::BATTITO);
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    bool libero = false;
    std::optional<std::string> messaggio;
    // The pane calls this when it is idle again. A message means the operation failed, and
    // attendi_libero turns that into a bench failure.
    auto pane = RemotoPane::crea(".", conn, conn->apri_sftp(), f["SITO"], f["PASSWORD"], {},
                                 [&](const std::optional<std::string>& m, const std::string&) {
                                     libero = true;
                                     messaggio = m;
                                 });
    tk::chiama("pack", pane->frame, "-fill", "both", "-expand", 1);
    auto attendi_libero = [&](const std::string& cosa) {
        banco::gira_finche([&] { return libero; });
        if (messaggio) banco::fallisci(cosa + ": " + *messaggio);
    };
    attendi_libero("elenco iniziale");
    auto vai = [&](const std::string& cartella) {
        libero = false;
        pane->vai_a(cartella);
        attendi_libero("vai_a " + cartella);
    };

    // Il ciclo fermo: quanto ritarda il timer sulla macchina così com'è.
    tk::script("::banco::avvia");
    const auto t_fermo = banco::Orologio::now();
    // A second of idle event loop gives the machine's own timer delay, printed as the reference.
    banco::gira_finche([&] { return banco::ms_da(t_fermo) > 1000; });
    const double fermo = ferma_battito();

    // (a) elenco e righe di diecimila voci.
    std::vector<double> ritardi_elenco, tempi_elenco;
    // Resets the longest-event counter and records the queue-wait total, so (a) reports only its
    // own share.
    banco::evento_piu_lungo_ms() = 0;
    const double coda_elenco_0 = banco::attesa_in_coda_ms();
    const auto t_elenco = banco::Orologio::now();
    // Each round starts from the small site directory outside the timer and restarts the
    // heartbeat. The measured worst delay then covers only listing and showing the large
    // directory.
    for (int giro = 0; giro < 5; ++giro) {
        vai(f["SITO"]);
        tk::script("::banco::avvia");
        const auto t0 = banco::Orologio::now();
        vai(grande.percorso());
        tk::chiama("update", "idletasks");
        tempi_elenco.push_back(banco::ms_da(t0));
        ritardi_elenco.push_back(ferma_battito());
        if (tk::chiama_obj({pane->tree, "children", ""}).lista().size() != N)
            banco::fallisci("righe mostrate diverse da " + std::to_string(N));
    }

    const double cpu_elenco = banco::evento_piu_lungo_ms();
    const double coda_elenco = banco::attesa_in_coda_ms() - coda_elenco_0;
    const double durata_elenco = banco::ms_da(t_elenco);

    // (b) invio SFTP sulla stessa connessione, su un thread di lavoro, mentre il
    // pannello si aggiorna di continuo.
    banco::evento_piu_lungo_ms() = 0;
    const std::string destinazione = f["CASA"] + "/.banco-reattivita";
    std::atomic<bool> inviato = false;
    std::string errore_invio;
    std::vector<double> tempi_aggiorna;
    tk::script("::banco::avvia");
    const double coda_invio_0 = banco::attesa_in_coda_ms();
    const auto t_invio = banco::Orologio::now();
    double durata_invio = 0;
    auto motore = pane->motore;
    // The thread holds its own copy of motore. It writes errore_invio and durata_invio before
    // setting the atomic inviato, so the main thread reads them only after seeing true. The empty
    // UI task wakes the event loop so the wait can end.
    std::thread([&, motore] {
        try {
            motore->sftp->invia(origine, destinazione);
        } catch (const std::exception& e) {
            errore_invio = e.what();
        }
        durata_invio = banco::ms_da(t_invio);
        inviato = true;
        tk::sul_thread_ui([] {});  // sveglia il ciclo
    }).detach();
    // Keeps refreshing the pane until the upload is done, waiting for each refresh's callback. The
    // pane's work and the upload then share the connection for the whole upload.
    while (!inviato) {
        libero = false;
        const auto t0 = banco::Orologio::now();
        pane->aggiorna();
        attendi_libero("aggiorna durante l'invio");
        tempi_aggiorna.push_back(banco::ms_da(t0));
    }
    const double ritardo_invio = ferma_battito();
    const double cpu_invio = banco::evento_piu_lungo_ms();
    const double coda_invio = banco::attesa_in_coda_ms() - coda_invio_0;
    const double durata_tutto_invio = banco::ms_da(t_invio);
    if (!errore_invio.empty()) banco::fallisci("invio: " + errore_invio);
    // Remote cleanup failures are ignored, since the measures are already taken.
    try {
        pane->motore->sftp->rimuovi(destinazione);
    } catch (...) {
    }

    // wish con lo stesso timer, che inserisce le stesse righe in un colpo solo.
    banco::scrivi_righe(pane->tree, lavoro + "/righe.txt");
    // The pieces go in this order so the heartbeat and the row reader exist before the script that
    // uses them.
    const std::string script = std::string(banco::WISH_ALBERO) + banco::BATTITO +
                               banco::WISH_LEGGI_RIGHE + WISH_IN_UN_COLPO;
    std::vector<double> ritardi_wish;
    for (int giro = 0; giro < 3; ++giro)
        ritardi_wish.push_back(std::strtod(
            banco::wish(lavoro, "in_un_colpo", script, q(lavoro + "/righe.txt")).c_str(), nullptr));
    const double wish = mediana(ritardi_wish);

    const double peggiore_elenco = *std::max_element(ritardi_elenco.begin(), ritardi_elenco.end());
    std::printf("timer di 20 ms nel ciclo di eventi, ritardo peggiore (obiettivo <= 100 ms):\n");
    std::printf("  ciclo fermo, 1 s: %.1f ms\n", fermo);
    std::printf(
        "  (a) RemotoPane.vai_a su %d voci con sudo, 5 giri: peggiore %.1f ms, mediana %.1f ms"
        " (elenco mostrato in %.0f ms; giro del ciclo più lungo: %.1f ms di CPU)\n",
        N, peggiore_elenco, mediana(ritardi_elenco), mediana(tempi_elenco), cpu_elenco);
    std::printf(
        "  (b) invio SFTP di %zu MiB (%.1f MB/s) con %zu aggiornamenti del pannello (mediana"
        " %.0f ms): %.1f ms (giro del ciclo più lungo: %.1f ms di CPU)\n",
        mib, static_cast<double>(mib << 20) / 1e3 / durata_invio, tempi_aggiorna.size(),
        mediana(tempi_aggiorna), ritardo_invio, cpu_invio);
    std::printf(
        "  il thread dell'interfaccia ha atteso un processore libero %.0f ms su %.0f in (a), %.0f"
        " ms su %.0f in (b)\n",
        coda_elenco, durata_elenco, coda_invio, durata_tutto_invio);
    // Our worst of (a) and (b) is compared with wish's single blocking insert.
    const double nostro = std::max(peggiore_elenco, ritardo_invio);
    std::printf(
        "  wish che inserisce le stesse righe in un colpo: %.1f ms (rapporto del nostro peggiore"
        " %.2f)\n",
        wish, nostro / wish);
    banco::fine(0);
}
