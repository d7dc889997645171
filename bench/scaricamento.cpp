// Banco dello scaricamento ("← Scarica") contro ciò che un utente farebbe a mano,
// nella stessa esecuzione:
//   1. un file grande leggibile: sftp get di OpenSSH;
//   2. lo stesso file leggibile solo con sudo: ssh (master) con sudo -S cp nella casa
//      + sftp get + rm;
//   3. 300 file da 4 KiB leggibili solo con sudo: ssh (master) con un sudo -S tar
//      della cartella, scompattato mentre arriva;
//   4. la memoria residente durante lo scaricamento di un file da 2 GiB.
// Il tempo della sola connessione di sftp (un "pwd") è tolto: la nostra è già aperta.
// Uso: scripts/bench scaricamento (diretto e attraverso il relè).
// Argomenti: MiB del file grande (256), MiB del file per la memoria (2048, 0 = salta).
#include "browser/scaricamento.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/quotatura.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using Orologio = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Runs the command through the shell and ends the whole benchmark with status 1 on any nonzero
// result. Every setup step and every timed OpenSSH command therefore either succeeds or stops the
// run before any figure is printed.
void shell(const std::string& comando) {
    if (std::system(comando.c_str()) != 0) {
        std::fprintf(stderr, "fallito: %s\n", comando.c_str());
        std::exit(1);
    }
}

// Calls sync before starting the clock, so dirty pages left by the previous step are flushed
// outside the timed window. The monotonic steady clock measures only fn.
double cronometra(const std::function<void()>& fn) {
    ::sync();
    auto t0 = Orologio::now();
    fn();
    return std::chrono::duration<double>(Orologio::now() - t0).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. For three rounds {1.2,
// 0.9, 1.0} it sorts to {0.9, 1.0, 1.2} and returns index 1, which is 1.0. It needs a nonempty
// vector.
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns the number after the first status line that starts with the given field, in the kernel's
// kB units; atol skips the padding. Returns -1 if no line matches.
long kib_di(const char* campo) {
    std::ifstream f("/proc/self/status");
    std::string riga;
    while (std::getline(f, riga))
        if (riga.rfind(campo, 0) == 0) return std::atol(riga.c_str() + std::strlen(campo));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Sizes are in MiB and are shifted left by 20 to get bytes, so 256 becomes 268435456.
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const size_t mib_memoria = argc > 2 ? std::stoul(argv[2]) : 2048;
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    // mkdtemp rewrites the X's in place, so the array must be writable. HOME then points there for
    // this process and for every command it spawns.
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);
    const std::string locale = std::string(casa) + "/giu";

    // The tree is built with local filesystem calls and later read through the SSH server at the
    // same paths.
    const std::string radice = "/srv/ormeggio-banco-scarica";
    fs::remove_all(radice);
    fs::create_directories(radice + "/aperto");
    fs::create_directories(radice + "/chiuso/cartella");
    // Random data keeps compression from shrinking the transfer.
    shell("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + radice +
          "/aperto/grande.bin");
    shell("cp " + radice + "/aperto/grande.bin " + radice + "/chiuso/grande.bin");
    const std::string blocco(4096, 'x');
    for (int i = 0; i < 300; ++i)
        prove::scrivi_file(radice + "/chiuso/cartella/f" + std::to_string(i) + ".php", blocco);
    // The open file is world-readable. Under the closed part, directories get mode 2750 and files
    // 640 as root:www-data, so a user outside root and www-data can read them only through sudo.
    shell("chown -R root:www-data " + radice + " && chmod 755 " + radice + " " + radice +
          "/aperto && chmod 644 " + radice + "/aperto/grande.bin && find " + radice +
          "/chiuso -type d -exec chmod 2750 {} + && find " + radice +
          "/chiuso -type f -exec chmod 640 {} +");

    // The password goes to a mode 600 file that is redirected into sudo -S, so it never appears on
    // a command line.
    const std::string password = f["PASSWORD"];
    const std::string file_password = std::string(casa) + "/password";
    prove::scrivi_file(file_password, password + "\n");
    shell("chmod 600 " + q(file_password));
    const std::string opzioni =
        "-o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
        q(f["CHIAVE_ED25519"]);
    const std::string master = std::string(casa) + "/master";
    const std::string destinazione = f["UTENTE"] + "@" + f["HOST"];
    // Commands through ssh_m reuse the master's control socket and skip key exchange and
    // authentication. The master must already be running when they do.
    const std::string ssh_m =
        "ssh " + opzioni + " -p " + f["PORTA"] + " -o ControlPath=" + master + " " + destinazione;
    // Starts the master in the background with no remote command. It stays alive for 300 s after
    // its last client, until the exit request sent at the end.
    shell("ssh " + opzioni + " -p " + f["PORTA"] +
          " -o ControlMaster=yes -o ControlPersist=300 -o ControlPath=" + master + " -fN " +
          destinazione);
    // Each batch file holds one sftp command. In batch mode a failed command gives a nonzero
    // status, and shell() then stops the run.
    const std::string sftp_b = "sftp -q " + opzioni + " -P " + f["PORTA"] + " -b ";
    auto lotto = [&](const std::string& nome, const std::string& riga) {
        std::ofstream(std::string(casa) + "/" + nome) << riga << "\n";
        return sftp_b + q(std::string(casa) + "/" + nome) + " " + q(destinazione) + " >/dev/null";
    };
    // The manual sudo route copies the protected file here in the remote home, so plain sftp can
    // fetch it.
    const std::string copia_casa = f["CASA"] + "/.banco-copia";
    // This batch only connects and authenticates. Its fastest time is later subtracted from the
    // OpenSSH timings.
    const std::string solo_connessione = lotto("pwd", "pwd");
    const std::string get_aperto =
        lotto("get1", "get " + radice + "/aperto/grande.bin " + locale + "/openssh.bin");
    const std::string get_copia =
        lotto("get2", "get " + copia_casa + " " + locale + "/openssh.bin");
    auto con_sudo = [&](const std::string& comando) {
        // The command is quoted twice: once for the remote sh -c and once for the local shell. The
        // empty prompt keeps sudo's output clean.
        return ssh_m + " " + q("sudo -S -p '' sh -c " + q(comando)) + " < " + q(file_password);
    };

    // This connection is opened once and kept for every round, so our timings, like the adjusted
    // OpenSSH ones, leave out the handshake.
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    Trasferimenti trasferimenti(std::make_shared<Remoto>(conn, conn->apri_sftp(), password));
    auto scarica = [&](const std::string& remoto) {
        // Each download uses a fresh Scaricamento over the shared transfers. Only the first error
        // is printed before exiting.
        auto errori = Scaricamento(trasferimenti).scarica({remoto}, locale);
        if (!errori.empty()) {
            std::fprintf(stderr, "errore: %s\n", errori[0].c_str());
            std::exit(1);
        }
    };
    auto pulisci = [&] {
        // Each run writes into an empty directory, so the count check sees only that run's files.
        fs::remove_all(locale);
        fs::create_directories(locale);
    };

    // 4. Memoria, per prima: il picco si azzera da /proc/self/clear_refs.
    if (mib_memoria > 0) {
        const std::string enorme = radice + "/aperto/enorme.bin";
        // truncate makes a sparse file of the requested size, so setup takes no time.
        shell("truncate -s " + std::to_string(mib_memoria) + "M " + enorme + " && chmod 644 " +
              enorme);
        pulisci();
        const long a_riposo = kib_di("VmRSS:");
        // Resets the kernel's peak resident size, so the later VmHWM covers only this download.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::atomic<bool> fine{false};
        long massimo = a_riposo;
        // Polls VmRSS every 5 ms until fine is set, as a second peak estimate. The thread is
        // joined before massimo is read.
        std::thread osserva([&] {
            while (!fine) {
                massimo = std::max(massimo, kib_di("VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const double s = cronometra([&] { scarica(enorme); });
        fine = true;
        osserva.join();
        const long picco = kib_di("VmHWM:");
        // Reports the larger peak minus the idle size. With 40 MiB at rest and a 120 MiB peak,
        // that is 80 MiB, under the 100 MiB target.
        std::printf(
            "memoria, file di %zu MiB in %.1f s: a riposo %.1f MiB, VmRSS massimo %.1f MiB, "
            "VmHWM %.1f MiB: %.1f MiB sopra il riposo (obiettivo < 100)\n",
            mib_memoria, s, a_riposo / 1024.0, massimo / 1024.0, picco / 1024.0,
            (std::max(picco, massimo) - a_riposo) / 1024.0);
        fs::remove(enorme);
    }

    std::vector<double> t_aperto, t_sftp, t_chiuso, t_cp_get, t_cartella, t_tar, connessione;
    const int giri = 3;
    // Each round times OpenSSH and our client back to back on the same file, so both see similar
    // server load.
    for (int giro = 0; giro < giri; ++giro) {
        pulisci();
        connessione.push_back(cronometra([&] { shell(solo_connessione); }));
        t_sftp.push_back(cronometra([&] { shell(get_aperto); }));
        pulisci();
        t_aperto.push_back(cronometra([&] { scarica(radice + "/aperto/grande.bin"); }));
        pulisci();
        // The timed span covers sudo cp plus chown to the user, then the sftp get, then the remote
        // rm.
        t_cp_get.push_back(cronometra([&] {
            shell(con_sudo("cp -- " + q(radice + "/chiuso/grande.bin") + " " + q(copia_casa) +
                           " && chown -- " + q(f["UTENTE"] + ":") + " " + q(copia_casa)));
            shell(get_copia);
            shell(ssh_m + " -n " + q("rm -f -- " + q(copia_casa)));
        }));
        pulisci();
        t_chiuso.push_back(cronometra([&] { scarica(radice + "/chiuso/grande.bin"); }));
        pulisci();
        t_tar.push_back(cronometra([&] {
            shell(con_sudo("tar -C " + q(radice + "/chiuso") + " -cf - cartella") + " | tar -C " +
                  q(locale) + " -xf -");
        }));
        pulisci();
        t_cartella.push_back(cronometra([&] { scarica(radice + "/chiuso/cartella"); }));
        // The folder download must produce exactly 300 entries, or the run ends with 1 before any
        // result is printed.
        if (std::distance(fs::directory_iterator(locale + "/cartella"), fs::directory_iterator{}) !=
            300) {
            std::fprintf(stderr, "cartella incompleta\n");
            return 1;
        }
    }
    // The OpenSSH timings drop the fastest connection time and are floored at 0.01 s. With a 1.50
    // s get and a 0.30 s pwd this gives 1.20 s. The tar route already uses the master, so it is
    // not adjusted.
    const double c = *std::min_element(connessione.begin(), connessione.end());
    const double sftp = std::max(0.01, mediana(t_sftp) - c), aperto = mediana(t_aperto);
    const double cp_get = std::max(0.01, mediana(t_cp_get) - c), chiuso = mediana(t_chiuso);
    const double tar = mediana(t_tar), cartella = mediana(t_cartella);
    std::printf("connessione di sftp (tolta): %.0f ms; mediane di %d giri\n", c * 1e3, giri);
    std::printf(
        "file leggibile di %zu MiB: %.0f ms; sftp get %.0f ms (rapporto %.2f, obiettivo "
        "<= 1.1)\n",
        mib, aperto * 1e3, sftp * 1e3, aperto / sftp);
    std::printf(
        "file di %zu MiB solo con sudo: %.0f ms; ssh sudo -S cp + sftp get + rm %.0f ms "
        "(rapporto %.2f, obiettivo <= 1.5)\n",
        mib, chiuso * 1e3, cp_get * 1e3, chiuso / cp_get);
    std::printf(
        "cartella di 300 file da 4 KiB solo con sudo: %.0f ms; ssh sudo -S tar | tar x "
        "%.0f ms (rapporto %.2f, obiettivo <= 3)\n",
        cartella * 1e3, tar * 1e3, cartella / tar);

    // A failed master exit is ignored so cleanup still runs. Removing casa also deletes the
    // password file and the control socket.
    shell(ssh_m + " -O exit 2>/dev/null || true");
    conn->chiudi();
    fs::remove_all(radice);
    fs::remove_all(casa);
}
