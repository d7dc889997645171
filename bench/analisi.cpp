// Banco dell'analisi: un sito di 20000 file con qualche centinaio di differenze
// (metà con la stessa dimensione) confrontato con il server di prova, contro
// rsync --dry-run --checksum -r su ssh sugli stessi alberi; l'intervallo più
// lungo fra due messaggi di avanzamento; la finestra del confronto con 10000
// differenze (apertura, un clic, un pulsante di categoria).
// Uso: scripts/bench analisi (diretto e attraverso il relè).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "browser/analisi.h"
#include "compare/confronto_dialog.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::cronometra;
using banco::mediana;
using banco::shell;

int main(int argc, char** argv) {
    // An empty map means the test-server facts are not in the environment, and the bench exits
    // with status 2.
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    const int giri = argc > 1 ? std::atoi(argv[1]) : 3;
    // mkdtemp replaces the XXXXXX in place, and casa then serves as the temporary HOME and holds
    // the local site.
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);
    const std::string locale = std::string(casa) + "/sito";
    // The remote tree is written and removed through the local filesystem under the server's home,
    // so that home must be reachable from this machine. It is cleared first so leftovers from
    // earlier runs are not compared.
    const std::string remoto = f["CASA"] + "/banco-analisi";
    std::filesystem::remove_all(remoto);
    // 200 cartelle da 100 file; 300 differenze: 150 di dimensione diversa, 150
    // della stessa dimensione e contenuto diverso.
    int diverse = 0;
    // Both trees get the same 200 folders before any file is written.
    for (int c = 0; c < 200; ++c)
        for (const auto& radice : {locale, remoto})
            std::filesystem::create_directories(radice + "/d" + std::to_string(c));
    for (int c = 0; c < 200; ++c)
        for (int i = 0; i < 100; ++i) {
            const std::string rel = "/d" + std::to_string(c) + "/f" + std::to_string(i) + ".php";
            const std::string testo = "contenuto " + std::to_string(c * 100 + i) + "\n";
            prove::scrivi_file(locale + rel, testo);
            std::string altro = testo;
            // Files whose overall index is a multiple of 67 (0, 67, 134, ...) differ, up to 300 of
            // them. The printed total is the final value of diverse.
            if ((c * 100 + i) % 67 == 0 && diverse < 300) {
                // Even counts write a same-length run of 'x', which only a content comparison
                // detects. Odd counts append "in più", which changes the size.
                altro = diverse % 2 ? testo + "in più" : std::string(testo.size(), 'x');
                ++diverse;
            }
            prove::scrivi_file(remoto + rel, altro);
        }
    // chown with "user:" and no group also sets the user's login group, so the ssh user owns
    // everything it must read.
    shell("chown -R " + q(f["UTENTE"]) + ": " + q(remoto));

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    Remoto motore(conn, conn->apri_sftp(), f["PASSWORD"]);
    // The rsync baseline uses the same non-interactive ssh options and ed25519 key. --checksum
    // forces content comparison, and the trailing slashes compare the folders' contents; its
    // output is discarded.
    const std::string rsync = "rsync --dry-run --checksum -r -e " +
                              q("ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
                                "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                                f["CHIAVE_ED25519"] + " -p " + f["PORTA"]) +
                              " " + q(locale + "/") + " " + q(f["UTENTE"] + "@" + f["HOST"] + ":" + remoto + "/") +
                              " > /dev/null";
    std::vector<double> t_noi, t_rsync;
    double pausa_massima = 0;
    size_t trovate = 0;
    // Each round times rsync and then analizza_cartelle, so machine load hits both alike.
    for (int g = 0; g < giri; ++g) {
        t_rsync.push_back(cronometra([&] { shell(rsync); }));
        std::mutex mx;
        auto ultimo = banco::Orologio::now();
        double pausa = 0;
        // ultimo is reset inside the timed call, so the first gap counts from the start of the
        // analysis.
        t_noi.push_back(cronometra([&] {
            ultimo = banco::Orologio::now();
            auto [differenze, avvisi] = analizza_cartelle(
                motore, locale, remoto, {}, true, [&](const std::string&) {
                    std::lock_guard b(mx);
                    pausa = std::max(pausa, banco::ms_da(ultimo));
                    ultimo = banco::Orologio::now();
                });
            trovate = differenze.size();
        }));
        pausa_massima = std::max(pausa_massima, pausa);
    }
    // These medians are in seconds, hence the * 1e3. The pause is already in milliseconds.
    const double noi = mediana(t_noi), base = mediana(t_rsync);
    std::printf("analisi di 20000 file (%zu differenze trovate su %d): %.0f ms; rsync --dry-run "
                "--checksum -r su ssh: %.0f ms (rapporto %.2f, obiettivo <= 1.0)\n",
                trovate, diverse, noi * 1e3, base * 1e3, noi / base);
    std::printf("intervallo più lungo fra due messaggi di avanzamento: %.0f ms (obiettivo <= 1000)\n",
                pausa_massima);
    // The connection is closed before the remote tree it was reading is removed.
    conn->chiudi();
    std::filesystem::remove_all(remoto);

    // La finestra con 10000 differenze.
    if (argc <= 2) {
        banco::prepara_finestra();
        std::vector<Differenza> differenze;
        // This builds 100 paths per folder. Indices divisible by 3 get .json, so 3334 are JSON and
        // 6666 are PHP.
        for (int i = 0; i < 10000; ++i) {
            Differenza d;
            d.stato = "modificato";
            d.percorso = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) +
                                  (i % 3 ? ".php" : ".json");
            differenze.push_back(d);
        }
        std::shared_ptr<FinestraConfronto> w;
        // The opening time includes an update, so layout and first drawing count.
        const double apertura = cronometra([&] {
            w = FinestraConfronto::crea(".", differenze, {}, locale, remoto, true);
            tk::chiama("update");
        });
        // The row id is taken to be the difference's path. bbox gives x y width height, and the
        // click lands 5 px right and 3 px down from the row's corner.
        auto riga = tk::chiama(w->tree, "bbox", differenze[5].percorso);
        auto parti = tk::dividi_lista(riga);
        const double clic = cronometra([&] {
            tk::chiama("event", "generate", w->tree, "<ButtonPress-1>", "-x", std::atoi(parti.at(0).c_str()) + 5,
                       "-y", std::atoi(parti.at(1).c_str()) + 3);
            tk::chiama("event", "generate", w->tree, "<ButtonRelease-1>", "-x", std::atoi(parti.at(0).c_str()) + 5,
                       "-y", std::atoi(parti.at(1).c_str()) + 3);
            tk::chiama("update");
        });
        const double categoria = cronometra([&] {
            // The PHP category button is invoked and redrawn within the timing.
            tk::chiama(w->btn_php, "invoke");
            tk::chiama("update");
        });
        std::printf("finestra con 10000 differenze: apertura %.0f ms (obiettivo <= 1000), un clic "
                    "%.1f ms (obiettivo <= 50), pulsante PHP %.1f ms (obiettivo <= 200)\n",
                    apertura * 1e3, clic * 1e3, categoria * 1e3);
    }
    // casa is removed here, because it was never added to da_togliere.
    std::filesystem::remove_all(casa);
    banco::fine(0);
}
