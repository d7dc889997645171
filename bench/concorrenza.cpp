// Latenza dei comandi brevi su una connessione: uno alla volta, da 8 thread insieme
// e da 8 thread durante un invio SFTP grande. Più thread non devono mettere in fila
// i comandi, e un trasferimento lungo non deve affamarli.
// Legge i fatti del server di prova da ORMEGGIO_SSH_FATTI.
// Uso: concorrenza [MiB dell'invio, 256 se manca] [thread, 8] [comandi per thread, 50]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sessions/ssh/ssh.h"
#include "supporto/carico_ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int thread = argc > 2 ? std::atoi(argv[2]) : 8;
    const int per_thread = argc > 3 ? std::atoi(argv[3]) : 50;
    auto f = prove::fatti_ssh();
    if (f.empty()) {
        std::fprintf(stderr, "manca ORMEGGIO_SSH_FATTI (usare scripts/bench)\n");
        return 2;
    }
    const std::string lavoro = prove::cartella_temporanea("banco-conc");
    const std::string locale = lavoro + "/grande";
    prove::scrivi_casuale(locale, mib << 20, 7);

    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto sftp = conn->apri_sftp();
    const std::string remoto = f["CASA"] + "/.banco-concorrenza";
    auto raffica = [&](int quanti) {
        return prove::raffica(
            quanti, [&](int, int i) { return i < per_thread; },
            [&](int, int) { return prove::comando_breve(*conn, "true"); });
    };

    prove::comando_breve(*conn, "true");  // riscaldamento
    prove::Latenze solo = raffica(1);
    prove::Latenze quieto = raffica(thread);

    // L'invio si ripete finché i comandi girano, così ogni comando lo incontra.
    std::atomic<bool> basta{false};
    std::atomic<int> invii{0};
    std::string errore_invio;
    std::thread invio([&] {
        try {
            while (!basta) {
                sftp->invia(locale, remoto);
                ++invii;
            }
        } catch (const std::exception& e) {
            errore_invio = e.what();
        }
    });
    std::this_thread::sleep_for(300ms);  // la pipeline è piena
    prove::Latenze carico = raffica(thread);
    basta = true;
    invio.join();

    const double m1 = solo.percentile(0.5), mq = quieto.percentile(0.5),
                 mc = carico.percentile(0.5);
    std::printf("comandi 'true' su una connessione (%d per thread); invio di %zu MiB\n", per_thread,
                mib);
    std::printf("  %-22s %10s %10s %10s %8s\n", "", "mediana", "p90", "massimo", "falliti");
    auto riga = [](const std::string& nome, const prove::Latenze& l) {
        std::printf("  %-22s %7.1f ms %7.1f ms %7.1f ms %8d\n", nome.c_str(), l.percentile(0.5),
                    l.percentile(0.9), l.massimo(), l.falliti);
        if (!l.primo_errore.empty()) std::printf("    errore: %s\n", l.primo_errore.c_str());
    };
    riga("un thread", solo);
    riga(std::to_string(thread) + " thread", quieto);
    riga(std::to_string(thread) + " thread, con invio", carico);
    std::printf("  %d thread contro uno: rapporto delle mediane %.2fx\n", thread, mq / m1);
    std::printf(
        "  durante l'invio contro senza: rapporto delle mediane %.2fx (obiettivo <= 3x); "
        "invii completati durante la prova: %d\n",
        mc / mq, invii.load());
    if (!errore_invio.empty()) std::printf("  errore dell'invio: %s\n", errore_invio.c_str());

    try {
        sftp->rimuovi(remoto);
    } catch (...) {
    }
    conn->chiudi();
    std::error_code ec;
    std::filesystem::remove_all(lavoro, ec);
    return solo.falliti + quieto.falliti + carico.falliti == 0 && errore_invio.empty() ? 0 : 1;
}
