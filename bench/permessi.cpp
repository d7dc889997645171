// Banco dei permessi e dell'eliminazione sul server di prova: fotografia + 755
// ricorsivo e "Reverse" su un albero di root di 10000 voci con sudo, contro ssh di
// OpenSSH con una connessione master che esegue gli stessi sudo find e chmod -R;
// l'eliminazione di una cartella di 2000 file dell'utente contro ssh "rm -rf".
// Uso: scripts/bench permessi (diretto e attraverso il relè).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "remote/eliminazione.h"
#include "remote/permessi.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::cronometra;
using banco::mediana;
using banco::shell;

namespace {


// Creates an empty file with mode 0644, as modified by the umask, and closes it right away. On
// failure the whole process exits with status 1, so a partial tree is never timed.
void crea_file(const std::string& percorso) {
    int fd = ::open(percorso.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(1);
    ::close(fd);
}

}  // namespace

int main() {
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);

    // 100 cartelle da 99 file: 10000 voci con la radice, di root, 2750 e 640.
    const std::string albero = "/srv/ormeggio-banco-permessi";
    // Removes any tree left from an earlier run, so the entry count starts again from zero.
    std::filesystem::remove_all(albero);
    // 100 directories of 99 files each: 9900 files plus 100 directories plus the root gives the
    // 10001 entries checked against the snapshot below.
    for (int c = 0; c < 100; ++c) {
        std::string cartella = albero + "/d" + std::to_string(c);
        std::filesystem::create_directories(cartella);
        for (int i = 0; i < 99; ++i) crea_file(cartella + "/f" + std::to_string(i) + ".php");
    }
    // Puts the tree back to root:www-data, directories 2750 and files 640. It runs before every
    // timed chmod, because both the baseline and our path leave everything at 755.
    const std::string ripristina_modi = "chown -R root:www-data " + q(albero) + " && find " +
                                        q(albero) + " -type d -exec chmod 2750 {} + && find " +
                                        q(albero) + " -type f -exec chmod 640 {} +";
    shell(ripristina_modi);

    const std::string password = f["PASSWORD"];
    const std::string file_password = std::string(casa) + "/password";
    // This file is redirected into `sudo -S` by con_sudo, so the password is never on a command
    // line.
    prove::scrivi_file(file_password, password + "\n");
    const std::string opzioni =
        "-o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
        q(f["CHIAVE_ED25519"]) + " -p " + f["PORTA"];
    const std::string master = std::string(casa) + "/master";
    const std::string destinazione = f["UTENTE"] + "@" + f["HOST"];
    // ssh_m goes through the master socket, while ssh_nuovo has no ControlPath and pays a full
    // handshake each time. `-n` gives it /dev/null as standard input.
    const std::string ssh_m = "ssh " + opzioni + " -o ControlPath=" + master + " " + destinazione;
    const std::string ssh_nuovo = "ssh -n " + opzioni + " " + destinazione;
    // Opens the master in the background before any timing and keeps it for 120 s after the last
    // client, so baseline commands skip authentication.
    shell("ssh " + opzioni + " -o ControlMaster=yes -o ControlPersist=120 -o ControlPath=" +
          master + " -fN " + destinazione);
    // `-S -p ''` makes sudo read the password from standard input with no prompt. Output goes to
    // /dev/null, so only the run time counts.
    auto con_sudo = [&](const std::string& comando) {
        return ssh_m + " " + q("sudo -S -p '' " + comando) + " < " + q(file_password) +
               " > /dev/null";
    };
    // Each entry is printed as type, octal mode and path with NUL separators. This gives the
    // baseline the same snapshot work as ours before the chmod.
    const std::string find = "find -H " + q(albero) + " -printf '%y %m %p\\0'";
    const std::string chmod = "chmod -R 755 -- " + q(albero);

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    Remoto remoto(conn, conn->apri_sftp(), password);

    std::vector<double> t_cambio, t_inverso, t_base;
    for (int giro = 0; giro < 5; ++giro) {
        shell(ripristina_modi);
        t_base.push_back(cronometra([&] {
            shell(con_sudo(find));
            shell(con_sudo(chmod));
        }));
        shell(ripristina_modi);
        t_cambio.push_back(cronometra([&] {
            // A non-empty result from esegui_chmod aborts the bench. The request holds one root
            // entry with its identity, mode 0755 and recursion on.
            if (!permessi::esegui_chmod(remoto, {{albero, *remoto.identita_di(albero)}}, 0755, true)
                     .empty())
                std::exit(1);
        }));
        // The snapshot taken by the chmod must hold every entry of the tree, 10001, or the run
        // stops with status 1.
        auto foto = remoto._ultimo_snapshot_permessi.load();
        if (!foto || foto->size() != 10001) {
            std::fprintf(stderr, "fotografia di %zu voci\n", foto ? foto->size() : 0);
            return 1;
        }
        t_inverso.push_back(cronometra([&] {
            if (!permessi::ripristina(remoto).empty()) std::exit(1);
        }));
    }
    // cronometra yields seconds, hence the `* 1e3` when printing milliseconds.
    const double base = mediana(t_base), cambio = mediana(t_cambio), inverso = mediana(t_inverso);
    std::printf("ssh con master: sudo find + sudo chmod -R di 10001 voci: %.0f ms\n", base * 1e3);
    std::printf("fotografia + 755 ricorsivo: %.0f ms (rapporto %.2f, obiettivo <= 1.5)\n",
                cambio * 1e3, cambio / base);
    // The label's group count follows from 10001 = 50 × 200 + 1, which gives 51 groups.
    std::printf("Reverse (51 gruppi da 200): %.0f ms (rapporto %.2f, obiettivo <= 2)\n",
                inverso * 1e3, inverso / base);

    // Eliminazione di 2000 file dell'utente, cartella nella sua casa.
    const std::string cartella = f["CASA"] + "/banco-eliminazione";
    // Each variant gets a fresh directory. The chown to `user:` (user with their login group) lets
    // the user's own rm delete it.
    auto prepara = [&] {
        std::filesystem::remove_all(cartella);
        std::filesystem::create_directories(cartella);
        for (int i = 0; i < 2000; ++i) crea_file(cartella + "/f" + std::to_string(i));
        shell("chown -R " + q(f["UTENTE"]) + ": " + q(cartella));
    };
    std::vector<double> t_noi, t_rm, t_rm_m;
    for (int giro = 0; giro < 5; ++giro) {
        prepara();
        // Each round times three deletions of the same setup: ssh with a new connection, ssh
        // through the master, and eliminazione::elimina.
        t_rm.push_back(cronometra([&] { shell(ssh_nuovo + " " + q("rm -rf -- " + q(cartella))); }));
        prepara();
        t_rm_m.push_back(
            cronometra([&] { shell(ssh_m + " -n " + q("rm -rf -- " + q(cartella))); }));
        prepara();
        t_noi.push_back(cronometra([&] {
            const auto voce = VoceScelta{cartella, *remoto.identita_di(cartella)};
            if (!eliminazione::elimina(remoto, {voce}).empty()) std::exit(1);
        }));
        // Our deletion must leave no trace of the directory, or the bench ends with status 1.
        if (std::filesystem::exists(cartella)) return 1;
    }
    const double noi = mediana(t_noi), rm = mediana(t_rm), rm_m = mediana(t_rm_m);
    std::printf(
        "eliminazione di 2000 file attraverso l'agente: %.0f ms; ssh \"rm -rf\" (connessione nuova): %.0f ms "
        "(rapporto %.2f, obiettivo <= 3); con master: %.0f ms (rapporto %.2f)\n",
        noi * 1e3, rm * 1e3, noi / rm, rm_m * 1e3, noi / rm_m);

    // Stops the master. Errors are ignored because the master may already have expired.
    shell(ssh_m + " -O exit 2>/dev/null || true");
    conn->chiudi();
    std::filesystem::remove_all(albero);
    std::filesystem::remove_all(casa);
}
