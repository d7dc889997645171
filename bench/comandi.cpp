// Latenza di 200 comandi brevi uno dopo l'altro su una connessione: il nostro
// esecutore contro ssh di OpenSSH con una connessione master (ControlMaster),
// senza e con sudo -S (la password sullo standard input).
// Legge i fatti del server di prova da ORMEGGIO_SSH_FATTI.
// Uso: comandi [numero di comandi, 200 se manca]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/quotatura.h"
#include "remote/remoto.h"
#include "sessions/file_json.h"
#include "supporto/carico_ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio;

namespace {

int esegui(const std::string& comando) {
    return std::system(comando.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int N = argc > 1 ? std::atoi(argv[1]) : 200;
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "ORMEGGIO_SSH_FATTI non impostato (avviare con bench/comandi.sh)\n");
        return 2;
    }
    // Il registro dei comandi va in una casa temporanea, non in quella dell'utente.
    char casa[] = "/tmp/ormeggio-banco.XXXXXX";
    if (!::mkdtemp(casa)) return 2;
    ::setenv("HOME", casa, 1);

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    Remoto remoto(conn, conn->apri_sftp(), f["PASSWORD"]);

    // OpenSSH: una connessione master con la chiave senza passphrase, poi N client.
    const std::string controllo = std::string(casa) + "/master";
    const std::string ssh_base =
        "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o ControlPath=" +
        controllo + " -i " + q(f["CHIAVE_ED25519"]) + " -p " + f["PORTA"] + " " +
        q(f["UTENTE"] + "@" + f["HOST"]);
    if (esegui("ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no "
               "-o UserKnownHostsFile=/dev/null -o ControlMaster=yes -o ControlPersist=300 "
               "-o ControlPath=" +
               controllo + " -i " + q(f["CHIAVE_ED25519"]) + " -p " + f["PORTA"] + " -fN " +
               q(f["UTENTE"] + "@" + f["HOST"])) != 0) {
        std::fprintf(stderr, "il master di OpenSSH non è partito\n");
        return 2;
    }
    const std::string pw_file = std::string(casa) + "/pw";
    {
        std::ofstream pw(pw_file);
        pw << f["PASSWORD"] << "\n";
    }

    // Un thread solo: i comandi uno dopo l'altro, ognuno con la sua latenza.
    auto in_fila = [&](const char* chi, const std::function<std::optional<std::string>()>& uno) {
        auto l = prove::raffica(
            1, [&](int, int i) { return i < N; }, [&](int, int) { return uno(); });
        if (l.falliti)
            std::fprintf(stderr, "%s: %d comandi falliti: %s\n", chi, l.falliti,
                         l.primo_errore.c_str());
        return l;
    };
    auto nostro = [&](bool con_sudo) {
        return in_fila("ormeggio", [&] { return remoto._esegui("true", con_sudo).errore; });
    };
    auto openssh = [&](bool con_sudo) {
        std::string comando = con_sudo ? ssh_base + " \"sudo -S -p '' true\" < " + q(pw_file)
                                       : ssh_base + " true < /dev/null";
        return in_fila("ssh", [&]() -> std::optional<std::string> {
            if (int s = esegui(comando)) return "stato " + std::to_string(s);
            return std::nullopt;
        });
    };

    // Un giro di riscaldamento per parte, poi le misure alternate.
    remoto._esegui("true", false);
    esegui(ssh_base + " true < /dev/null");
    auto o_true = nostro(false), s_true = openssh(false);
    auto o_sudo = nostro(true), s_sudo = openssh(true);

    std::printf("%d comandi uno dopo l'altro su una connessione: latenza per comando\n", N);
    std::printf("  %-22s %10s %10s %10s %10s %9s\n", "", "ormeggio", "ssh", "ormeggio", "ssh",
                "rapporto");
    std::printf("  %-22s %21s %21s\n", "", "(mediana)", "(p90)");
    auto riga = [](const char* nome, const prove::Latenze& o, const prove::Latenze& s) {
        std::printf("  %-22s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %8.2fx\n", nome, o.percentile(0.5),
                    s.percentile(0.5), o.percentile(0.9), s.percentile(0.9),
                    o.percentile(0.5) / s.percentile(0.5));
    };
    riga("true", o_true, s_true);
    riga("sudo -S -p '' true", o_sudo, s_sudo);
    std::printf("  (obiettivo: rapporto delle mediane <= 1.5x; ssh con una connessione master)\n");

    esegui("ssh -q -o ControlPath=" + controllo + " -O exit x 2>/dev/null");
    conn->chiudi();
    std::error_code ec;
    std::filesystem::remove_all(casa, ec);
    return 0;
}
