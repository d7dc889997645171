// Connessione e invio attraverso un bastione (ProxyJump), con il relè che ritarda
// ogni verso davanti a ciascun salto: il nostro client contro ssh -J e sftp -J di
// OpenSSH, sugli stessi relè, nella stessa esecuzione.
// Legge i fatti del server di prova da ORMEGGIO_SSH_FATTI; il relè è
// $BUILD/bench/ritardo, con RITARDO_MS millisecondi per verso (25 se manca).
// Uso: salto [MiB, 64 se manca] [ripetizioni, 5 se manca]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/quotatura.h"
#include "sessions/ssh/ssh.h"
#include "supporto/carico_ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;
using Orologio = std::chrono::steady_clock;

namespace {

// Wall time of f in seconds, on a steady clock so clock adjustments do not skew it.
double misura(const std::function<void()>& f) {
    auto t0 = Orologio::now();
    f();
    return std::chrono::duration<double>(Orologio::now() - t0).count();
}

// Takes the element at size/2, the upper middle for even counts.
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int volte = argc > 2 ? std::atoi(argv[2]) : 5;
    auto f = prove::fatti_ssh();
    if (f.empty() || f["PORTA_BASTIONE1"].empty()) {
        std::fprintf(stderr, "manca ORMEGGIO_SSH_FATTI con i bastioni (usare scripts/bench)\n");
        return 2;
    }
    ::unsetenv("SSH_AUTH_SOCK");
    // An unset or empty RITARDO_MS both fall back to 25 ms.
    const char* ms_env = std::getenv("RITARDO_MS");
    const std::string ms = ms_env && *ms_env ? ms_env : "25";
    const char* build = std::getenv("BUILD");
    const std::string rele = std::string(build && *build ? build : "build") + "/bench/ritardo";
    const char* base = std::getenv("ORMEGGIO_PROVE_TMP");
    std::string lavoro = std::string(base && *base ? base : "/tmp") + "/banco-salto.XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer.
    if (!::mkdtemp(lavoro.data())) return 2;

    // Un relè davanti al bastione e uno davanti alla destinazione.
    const std::string porte = lavoro + "/porte";
    // The relay gets the delay and the two target ports, and writes the ports it listens on to the
    // file. `exec` makes the relay take over the shell's pid, so the SIGTERM at the end reaches
    // it.
    const std::string comando_rele = "exec " + q(rele) + " -m " + ms + " " + f["PORTA_BASTIONE1"] +
                                     " " + f["PORTA"] + " >" + q(porte) + " 2>/dev/null";
    // 127 is the child's exit status if execl itself fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", comando_rele.c_str(), nullptr);
        ::_exit(127);
    }
    std::vector<std::string> righe;
    // Polls every 100 ms for up to 5 s until the relay has written both ports.
    for (int i = 0; i < 50 && righe.size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        righe = prove::righe_file(porte);
    }
    if (righe.size() < 2) {
        std::fprintf(stderr, "il relè non è partito\n");
        return 2;
    }
    // The lines come in the order of the targets given to the relay: first the port in front of
    // the bastion, then the one in front of the destination.
    const std::string rb = righe[0], rd = righe[1];

    const std::string chiave = f["CHIAVE_ED25519"];
    // Our client reaches the destination through its relay port, with one jump through the
    // bastion's relay port, using the same key.
    ssh::ParametriConnessione p;
    p.host = "127.0.0.1";
    p.porta = std::stoi(rd);
    p.utente = f["UTENTE"];
    p.chiave = chiave;
    ssh::Salto s;
    s.nome = "bastione";
    s.host = "127.0.0.1";
    s.porta = std::stoi(rb);
    s.utente = f["UTENTE"];
    s.chiavi = {chiave};
    p.salti = {s};

    // OpenSSH con una configurazione sua: -J non passa -i né -o al salto.
    const std::string cfg = lavoro + "/config";
    // IdentitiesOnly limits OpenSSH to this key. With SSH_AUTH_SOCK unset, no agent key can change
    // the comparison.
    std::ofstream(cfg) << "Host *\n  IdentityFile " << chiave
                       << "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                          "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n";
    const std::string salto = " -J " + q(f["UTENTE"] + "@127.0.0.1:" + rb) + " ";
    const std::string dest = q(f["UTENTE"] + "@127.0.0.1");
    const std::string ssh_j = "ssh -F " + q(cfg) + salto + "-p " + rd + " " + dest + " true";
    const std::string locale = lavoro + "/origine";
    prove::scrivi_casuale(locale, mib << 20);
    const std::string remoto_nostro = f["CASA"] + "/.banco-salto-nostro";
    const std::string remoto_openssh = f["CASA"] + "/.banco-salto-openssh";
    // Writes a one-line sftp batch file named `nome` and returns the sftp -J command that runs it.
    auto lotto = [&](const std::string& nome, const std::string& riga) {
        std::ofstream(lavoro + "/" + nome) << riga << "\n";
        return "sftp -q -F " + q(cfg) + salto + "-P " + rd + " -b " + q(lavoro + "/" + nome) + " " +
               dest + " >/dev/null";
    };
    // A batch with only pwd measures sftp's connection cost, which is later taken away from the
    // put time.
    const std::string sftp_pwd = lotto("pwd", "pwd");
    const std::string sftp_put = lotto("put", "put " + locale + " " + remoto_openssh);
    // Any non-zero exit status stops the whole bench with status 1.
    auto esegui = [](const std::string& c) {
        if (std::system(c.c_str()) != 0) {
            std::fprintf(stderr, "fallito: %s\n", c.c_str());
            std::exit(1);
        }
    };

    std::vector<double> conn_nostra, conn_openssh, su_nostro, su_openssh, pwd_openssh;
    for (int i = 0; i < volte; ++i) {
        // Times a full new connection, running `true` and reading until exit with 10 s limits,
        // then closing. This matches what ssh -J does per run.
        conn_nostra.push_back(misura([&] {
            auto c = ssh::Connessione::connetti(p);
            auto canale = c->apri_canale("true");
            canale->chiudi_scrittura();
            std::string u, e;
            canale->leggi_tutto(u, e, 10s);
            canale->attendi_uscita(10s);
            c->chiudi();
        }));
        conn_openssh.push_back(misura([&] { esegui(ssh_j); }));
    }
    // Our uploads reuse one open connection, while each OpenSSH put connects anew, hence the pwd
    // subtraction.
    auto c = ssh::Connessione::connetti(p);
    auto sftp = c->apri_sftp();
    for (int i = 0; i < volte; ++i) {
        ::sync();
        // sync before each measure flushes dirty pages from the previous file, and the destination
        // is also on this machine.
        su_nostro.push_back(misura([&] { sftp->invia(locale, remoto_nostro); }));
        ::sync();
        pwd_openssh.push_back(misura([&] { esegui(sftp_pwd); }));
        ::sync();
        su_openssh.push_back(misura([&] { esegui(sftp_put); }));
    }
    const double mb = static_cast<double>(mib << 20) / 1e6;
    // The fastest pwd run is subtracted, so the estimate of OpenSSH's connection cost stays as
    // small as possible.
    const double pwd = *std::min_element(pwd_openssh.begin(), pwd_openssh.end());
    const double cn = mediana(conn_nostra), co = mediana(conn_openssh);
    // The floor of 0.01 s keeps the divisor positive. For example, 64 MiB is 67.1 MB; a put of 2.0
    // s minus a pwd of 0.5 s gives 67.1 / 1.5 ≈ 44.7 MB/s.
    const double sn = mb / mediana(su_nostro), so = mb / std::max(0.01, mediana(su_openssh) - pwd);
    std::printf("Un salto, relè di %s ms per verso davanti a bastione e destinazione, %d prove\n",
                ms.c_str(), volte);
    std::printf(
        "  connessione e 'true'   ormeggio %7.3f s   ssh -J %7.3f s   %5.2fx "
        "(obiettivo <= 1.3x)\n",
        cn, co, cn / co);
    std::printf(
        "  invio di %zu MiB       ormeggio %7.1f MB/s sftp -J %6.1f MB/s %5.2fx "
        "(obiettivo >= 0.9x; connessione di sftp, %.2f s, tolta)\n",
        mib, sn, so, sn / so, pwd);

    sftp->rimuovi(remoto_nostro);
    sftp->rimuovi(remoto_openssh);
    sftp->chiudi();
    c->chiudi();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing at exit.
    std::filesystem::remove_all(lavoro, ec);
    return 0;
}
