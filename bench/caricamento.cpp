// Banco del caricamento in un sito di root con sudo: un file di 256 MiB e 300 file
// da 4 KiB in 20 cartelle, contro OpenSSH su una connessione master: sftp put
// nella casa più un ssh con sudo -S che copia, assegna proprietario e modo,
// rinomina e calcola l'impronta; e la memoria di un file da 2 GiB.
// Uso: scripts/bench caricamento (diretto e attraverso il relè).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/quotatura.h"
#include "browser/caricamento.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::cronometra;
using banco::mediana;
using banco::shell;

namespace {


// This scans /proc/self/status for the line that starts with voce (rfind at 0 tests for a prefix)
// and parses the number after it. "VmRSS:   123456 kB" gives 123456 KiB, and a missing entry gives
// -1.
long kib_di(const char* voce) {
    std::ifstream f("/proc/self/status");
    for (std::string riga; std::getline(f, riga);)
        if (riga.rfind(voce, 0) == 0) return std::atol(riga.c_str() + std::strlen(voce));
    return -1;
}

void file_casuale(const std::string& percorso, size_t byte) {
    // Random bytes, so the content cannot be compressed on the way.
    shell("head -c " + std::to_string(byte) + " /dev/urandom > " + q(percorso));
}

}  // namespace

int main(int argc, char** argv) {
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con scripts/bench)\n");
        return 2;
    }
    const int giri = argc > 1 ? std::atoi(argv[1]) : 3;
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);
    const std::string lavoro = casa;

    // The target mimics a root site: root:www-data, setgid, mode 2750. It is recreated empty on
    // each run.
    const std::string sito = "/srv/ormeggio-banco-carica";
    std::filesystem::remove_all(sito);
    std::filesystem::create_directories(sito);
    shell("chown root:www-data " + q(sito) + " && chmod 2750 " + q(sito));

    const std::string password = f["PASSWORD"];
    const std::string file_password = lavoro + "/password";
    // The password sits in a file so the baseline can feed it to sudo -S on standard input.
    prove::scrivi_file(file_password, password + "\n");
    // One OpenSSH master is shared by every sftp and ssh call of the baseline through ControlPath,
    // so no command pays a new handshake.
    const banco::MasterSsh m = banco::apri_master(f, lavoro);
    const std::string& opzioni = m.opzioni;
    const std::string& master = m.percorso;
    const std::string& destinazione = m.destinazione;
    const std::string ssh_m = m.ssh();
    // sftp_lotto writes the batch file under the work folder and returns the sftp command that
    // runs it. sftp takes the port with -P.
    auto sftp_lotto = [&](const std::string& nome, const std::string& righe) {
        std::ofstream(lavoro + "/" + nome) << righe;
        return "sftp -q " + opzioni + " -P " + f["PORTA"] + " -o ControlPath=" + master + " -b " +
               q(lavoro + "/" + nome) + " " + destinazione + " >/dev/null";
    };
    // The script is quoted twice, once for sh -c and once for the remote shell. sudo -p '' prints
    // no prompt and reads the password piped in from the file.
    auto con_sudo = [&](const std::string& script) {
        return ssh_m + " " + q("sudo -S -p '' sh -c " + q(script)) + " < " + q(file_password) +
               " > /dev/null";
    };

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto remoto = std::make_shared<Remoto>(conn, conn->apri_sftp(), password);
    Trasferimenti tr(remoto);
    const std::string home = f["CASA"];

    // --- un file da 256 MiB ---
    const std::string grande = lavoro + "/grande.bin";
    // 256u << 20 is 268435456 bytes.
    file_casuale(grande, 256u << 20);
    const std::string put_grande =
        sftp_lotto("put-grande", "put " + grande + " " + home + "/.banco-grande\n");
    // Baseline steps: copy from home to a hidden .t in the site, set owner and mode, rename into
    // place, hash, then delete the home copy.
    const std::string script_grande =
        "cp -- " + home + "/.banco-grande " + sito + "/.t && chown root:www-data " + sito +
        "/.t && chmod 640 " + sito + "/.t && mv -f -- " + sito + "/.t " + sito +
        "/grande-openssh.bin && sha256sum -- " + sito + "/grande-openssh.bin && rm -f -- " + home +
        "/.banco-grande";
    std::vector<double> t_noi, t_base;
    // Each round runs the baseline and then our upload in turn.
    for (int g = 0; g < giri; ++g) {
        t_base.push_back(cronometra([&] {
            shell(put_grande);
            shell(con_sudo(script_grande));
        }));
        t_noi.push_back(cronometra([&] {
            auto e = caricamento::_carica_file(tr, grande, sito + "/grande.bin");
            // Only "nuovo" or "sovrascritto" count as success. Anything else prints the error and
            // stops with status 1.
            if (e.stato != "nuovo" && e.stato != "sovrascritto") {
                std::fprintf(stderr, "errore: %s\n", e.errore.value_or("").c_str());
                std::exit(1);
            }
        }));
    }
    double noi = mediana(t_noi), base = mediana(t_base);
    std::printf("256 MiB in un sito di root con sudo: %.0f ms; sftp put + ssh sudo (cp, chown, "
                "chmod, mv, sha256sum): %.0f ms (rapporto %.2f, obiettivo <= 1.5)\n",
                noi * 1e3, base * 1e3, noi / base);

    // --- 300 file da 4 KiB in 20 cartelle ---
    const std::string piccoli = lavoro + "/piccoli";
    // 20 folders of 15 files make the 300 files. Each file is 4096 copies of one letter, chosen by
    // (i + c) % 26.
    for (int c = 0; c < 20; ++c) {
        std::filesystem::create_directories(piccoli + "/d" + std::to_string(c));
        for (int i = 0; i < 15; ++i)
            prove::scrivi_file(piccoli + "/d" + std::to_string(c) + "/f" + std::to_string(i) +
                                   ".php",
                               std::string(4096, static_cast<char>('a' + (i + c) % 26)));
    }
    // put -r copies the whole local tree into a hidden folder in the home, which the sudo script
    // then consumes and deletes.
    const std::string put_piccoli =
        sftp_lotto("put-piccoli", "put -r " + piccoli + " " + home + "/.banco-piccoli\n");
    // Una sola chiamata con sudo per tutti: copia, attributi, rinomina, impronta.
    const std::string script_piccoli =
        "cd " + home + "/.banco-piccoli && for d in d*; do mkdir -p " + sito +
        "/openssh/$d && chown root:www-data " + sito + "/openssh/$d && chmod 2750 " + sito +
        "/openssh/$d; for f in $d/*; do cp -- $f " + sito + "/openssh/$f.t && chown root:www-data " +
        sito + "/openssh/$f.t && chmod 640 " + sito + "/openssh/$f.t && mv -f -- " + sito +
        "/openssh/$f.t " + sito + "/openssh/$f && sha256sum -- " + sito +
        "/openssh/$f; done; done; rm -rf -- " + home + "/.banco-piccoli";
    // Each round clears both destinations and recreates openssh with the site's owner and mode, so
    // neither side overwrites files from an earlier round.
    std::vector<double> p_noi, p_base;
    for (int g = 0; g < giri; ++g) {
        std::filesystem::remove_all(sito + "/piccoli");
        std::filesystem::remove_all(sito + "/openssh");
        shell("mkdir -p " + sito + "/openssh && chown root:www-data " + sito +
              "/openssh && chmod 2750 " + sito + "/openssh");
        p_base.push_back(cronometra([&] {
            shell(put_piccoli);
            shell(con_sudo(script_piccoli));
        }));
        p_noi.push_back(cronometra([&] {
            auto esiti = caricamento::_carica_percorso(tr, piccoli, sito, {});
            for (const auto& e : esiti)
                if (e.stato != "nuovo" && e.stato != "sovrascritto") {
                    std::fprintf(stderr, "%s: %s\n", e.percorso.c_str(),
                                 e.errore.value_or("").c_str());
                    std::exit(1);
                }
            // Exactly 300 outcomes are required, one per file.
            if (esiti.size() != 300) std::exit(1);
        }));
    }
    noi = mediana(p_noi);
    base = mediana(p_base);
    std::printf("300 file da 4 KiB in 20 cartelle con sudo: %.0f ms; sftp put -r + un ssh sudo sh "
                "-c: %.0f ms (rapporto %.2f, obiettivo <= 3)\n",
                noi * 1e3, base * 1e3, noi / base);

    // --- memoria con 2 GiB ---
    if (argc <= 2 || std::string(argv[2]) != "senza-memoria") {
        const std::string enorme = lavoro + "/enorme.bin";
        // fallocate creates the file without writing it. If that fails, head writes 2^31 zero
        // bytes.
        shell("fallocate -l 2G " + q(enorme) + " || head -c 2147483648 /dev/zero > " + q(enorme));
        const long prima = kib_di("VmRSS:");
        // VmHWM is the peak resident size so far. The print compares it with the resident size
        // before the upload, with -1 from a missing entry treated as 0. For example, 50 MiB before
        // and a 120 MiB peak prints +70.
        const long picco_prima = kib_di("VmHWM:");
        // The destination is the user's home rather than the site.
        auto e = caricamento::_carica_file(tr, enorme, home + "/.banco-enorme.bin");
        const long picco = kib_di("VmHWM:");
        std::printf("2 GiB: esito %s; memoria residente prima %ld MiB, picco %ld MiB (+%ld MiB "
                    "sul picco precedente di %ld MiB; obiettivo < 100)\n",
                    e.stato.c_str(), prima / 1024, picco / 1024,
                    (picco - std::max(prima, 0L)) / 1024, picco_prima / 1024);
        std::filesystem::remove(enorme);
        std::filesystem::remove(home + "/.banco-enorme.bin");
    }

    // This stops the shared master, and a failure to do so is ignored.
    shell(ssh_m + " -O exit 2>/dev/null || true");
    conn->chiudi();
    std::filesystem::remove_all(sito);
    std::filesystem::remove_all(lavoro);
}
