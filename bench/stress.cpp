// Sotto sforzo su una connessione: molti thread eseguono comandi brevi (metà con
// sudo -S, la password sullo standard input) mentre un thread invia un file grande
// e un altro ne riceve uno, senza sosta, per la durata data. Un comando non deve
// mai fallire né restare fermo: esce con 1 se uno è fallito o ha atteso più di 5 s.
// Legge i fatti del server di prova da ORMEGGIO_SSH_FATTI.
// Uso: stress [secondi, 60] [thread, 16] [MiB dei file, 64] [sudo: 1, 0 per nessuno]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/quotatura.h"
#include "supporto/carico_ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio;

int main(int argc, char** argv) {
    prove::ParametriSforzo p;
    if (argc > 1) p.durata = std::chrono::seconds(std::atoi(argv[1]));
    if (argc > 2) p.thread = std::atoi(argv[2]);
    if (argc > 3) p.mib = std::strtoull(argv[3], nullptr, 10);
    constexpr double FERMO_MS = 5000;
    if (prove::fatti_ssh().empty()) {
        std::fprintf(stderr, "manca ORMEGGIO_SSH_FATTI (usare scripts/bench)\n");
        return 2;
    }
    if (argc <= 4 || std::atoi(argv[4]) != 0) p.password = prove::fatto_ssh("PASSWORD");
    p.locale = prove::cartella_temporanea("banco-sforzo");
    // Due banchi insieme non si pestano i piedi: ognuno ha la sua cartella remota.
    p.remota = prove::fatto_ssh("CASA") + "/.banco-sforzo-" + std::to_string(::getpid());

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    if (auto e = prove::comando_breve(*conn, "mkdir -p -- " + q(p.remota))) {
        std::fprintf(stderr, "cartella remota: %s\n", e->c_str());
        return 2;
    }
    auto esito = prove::sotto_sforzo(*conn, p);
    prove::comando_breve(*conn, "rm -rf -- " + q(p.remota));
    conn->chiudi();
    std::error_code ec;
    std::filesystem::remove_all(p.locale, ec);

    const auto& l = esito.comandi;
    const size_t fermi = l.oltre(FERMO_MS);
    std::printf(
        "%d thread di comandi brevi (%s) per %lld s, con un invio e una ricezione "
        "di %llu MiB senza sosta, su una connessione\n",
        p.thread, p.password.empty() ? "nessuno con sudo" : "metà con sudo",
        static_cast<long long>(p.durata.count()), static_cast<unsigned long long>(p.mib));
    std::printf("  comandi eseguiti %zu, falliti %d, fermi oltre 5 s %zu\n", l.ms.size(), l.falliti,
                fermi);
    std::printf("  latenza: mediana %.1f ms, p99 %.1f ms, massima %.1f ms\n", l.percentile(0.5),
                l.percentile(0.99), l.massimo());
    std::printf("  invii completati %d, ricezioni completate %d\n", esito.invii, esito.ricezioni);
    if (l.falliti) std::printf("  primo errore: %s\n", l.primo_errore.c_str());
    if (!esito.errore_invio.empty())
        std::printf("  errore dell'invio: %s\n", esito.errore_invio.c_str());
    if (!esito.errore_ricezione.empty())
        std::printf("  errore della ricezione: %s\n", esito.errore_ricezione.c_str());
    const bool ok = l.falliti == 0 && fermi == 0 && esito.errore_invio.empty() &&
                    esito.errore_ricezione.empty();
    return ok ? 0 : 1;
}
