// Banco di "Modifica": dal salvataggio dell'editor al file verificato sul server,
// in un file di root 640 root:www-data con sudo, contro ciò che un utente farebbe a
// mano sulla stessa connessione master di OpenSSH: un sftp put nella casa e un ssh
// con sudo -S che esegue install -o -g -m. Le due misure si alternano nello stesso giro.
// Uso: scripts/bench modifica (diretto e attraverso il relè).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "browser/modifica.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::Orologio;

int main(int argc, char** argv) {
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    // Without an argument, nine rounds are run.
    const int giri = argc > 1 ? std::atoi(argv[1]) : 9;
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);
    const std::string lavoro = casa;
    banco::da_togliere().push_back(lavoro);

    const std::string sito = "/srv/ormeggio-banco-modifica";
    banco::da_togliere().push_back(sito);
    // Removed and recreated, so no earlier run's files or appended lines remain.
    std::filesystem::remove_all(sito);
    std::filesystem::create_directories(sito);
    const std::string nostro = sito + "/nostro.ini", loro = sito + "/openssh.ini";
    std::string contenuto;
    for (int i = 0; i < 200; ++i) contenuto += "chiave_" + std::to_string(i) + " = valore\n";
    prove::scrivi_file(nostro, contenuto);
    prove::scrivi_file(loro, contenuto);
    // Both files start with the same content, owner and mode, so the two ways of saving begin from
    // the same state. 2750 also sets the setgid bit on the folder.
    banco::shell("chown -R root:www-data " + q(sito) + " && chmod 2750 " + q(sito) +
                 " && chmod 640 " + q(nostro) + " " + q(loro));

    const std::string password = f["PASSWORD"];
    const std::string file_password = lavoro + "/password";
    // The password file becomes the standard input of sudo -S in installa.
    prove::scrivi_file(file_password, password + "\n");
    const banco::MasterSsh m = banco::apri_master(f, lavoro);
    const std::string home = f["CASA"];
    const std::string locale_openssh = lavoro + "/openssh.ini";
    // The sftp batch file holds a single put of the hand-edited copy into the SSH user's home.
    prove::scrivi_file(lavoro + "/put", "put " + locale_openssh + " " + home + "/.banco-mod\n");
    const std::string put = "sftp -q " + m.opzioni + " -P " + f["PORTA"] + " -o ControlPath=" +
                            m.percorso + " -b " + q(lavoro + "/put") + " " + m.destinazione +
                            " >/dev/null";
    // install copies the file and sets owner, group and mode in one step, matching what nostro
    // has. -p '' keeps sudo's prompt text off the output.
    const std::string installa =
        m.ssh() + " " +
        q("sudo -S -p '' install -o root -g www-data -m 640 " + home + "/.banco-mod " + loro) +
        " < " + q(file_password) + " > /dev/null";

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto remoto = std::make_shared<Remoto>(conn, conn->apri_sftp(), password);
    auto tr = std::make_shared<Trasferimenti>(remoto);
    std::mutex mu;
    std::condition_variable cv;
    size_t salvati = 0;
    std::vector<std::string> errori;
    // Counts save events and collects errors and conflicts under mu, then wakes whoever waits on
    // cv. The first measurement relies on this count.
    Modifiche modifiche(tr, [&](const EventoModifica& e) {
        std::lock_guard l(mu);
        if (e.tipo == EventoModifica::Tipo::salvato) ++salvati;
        if (e.tipo == EventoModifica::Tipo::errore || e.tipo == EventoModifica::Tipo::conflitto)
            errori.push_back(e.testo);
        cv.notify_all();
    });
    // L'editor non fa nulla da sé: è il banco a salvare, come farebbe l'utente.
    modifiche.apri(nostro, false, ComandoEditor{{"true"}, false});
    // Only one file is open, so front() is its local copy.
    const std::string copia = modifiche.elenco().front().locale;

    auto salva = [&](const std::string& file, int giro) {
        std::ofstream(file, std::ios::app) << "giro = " << giro << "\n";
    };
    int giro = 0;
    std::vector<double> migliori;
    auto tempi = banco::mediane(
        giri,
        {[&] {
             // Only this lambda advances giro. The second measurement reuses the value, so both
             // files get the same appended line in each round.
             ++giro;
             size_t prima;
             {
                 std::lock_guard l(mu);
                 // The count is read before writing, so the wait below reacts to this save and not
                 // to an earlier one.
                 prima = salvati;
             }
             const auto t0 = Orologio::now();
             salva(copia, giro);
             std::unique_lock l(mu);
             // Fails if no new save arrives within 60 s, giving "scaduto", or if any error or
             // conflict has been recorded, even when a save also came in.
             if (!cv.wait_for(l, std::chrono::seconds(60),
                              [&] { return salvati > prima || !errori.empty(); }) ||
                 !errori.empty())
                 banco::fallisci("salvataggio: " + (errori.empty() ? "scaduto" : errori.front()));
             return banco::ms_da(t0);
         },
         [&] {
             const auto t0 = Orologio::now();
             salva(locale_openssh, giro);
             banco::shell(put);
             banco::shell(installa);
             return banco::ms_da(t0);
         }},
        &migliori);
    // After all rounds, the server file must match the local copy byte for byte.
    if (prove::leggi_file(nostro) != prove::leggi_file(copia))
        banco::fallisci("il file sul server non è la copia salvata");
    // stat ends its output with a newline, which substr drops before printing.
    const std::string attributi = prove::esegui_locale("stat -c '%U:%G %a' " + q(nostro));
    std::printf("dal salvataggio al file verificato sul server (%s): mediana %.0f ms (migliore "
                "%.0f); sftp put + ssh sudo -S install -o -g -m: mediana %.0f ms (migliore %.0f); "
                "rapporto %.2f, obiettivo <= 1.5\n",
                attributi.substr(0, attributi.size() - 1).c_str(), tempi[0], migliori[0], tempi[1],
                migliori[1], tempi[0] / tempi[1]);
    {
        bool finito = false;
        // The callback sets finito. The wait is capped at 60 s, so the program goes on even if the
        // callback never comes.
        modifiche.termina_tutte([&] {
            std::lock_guard l(mu);
            finito = true;
            cv.notify_all();
        });
        std::unique_lock l(mu);
        cv.wait_for(l, std::chrono::seconds(60), [&] { return finito; });
    }
    banco::shell(m.ssh() + " -O exit 2>/dev/null || true");
    conn->chiudi();
    // The exit status is 0 only when the median ratio is at most 1.5.
    banco::fine(tempi[0] / tempi[1] <= 1.5 ? 0 : 1);
}
