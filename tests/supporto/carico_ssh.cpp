/*
 * Runs stress load on one SSH connection: several threads issue short commands, some through sudo,
 * while two more threads keep uploading and downloading a large file over SFTP until a shared
 * deadline. `raffica` drives the command threads and gathers their latencies under one mutex.
 * `sotto_sforzo` builds the load: it prepares the files, starts the transfer loops and the command
 * burst, then joins everything and removes the remote copies. `Latenze` queries assume the
 * latencies are already sorted, which `raffica` does after joining.
 */
#include "supporto/carico_ssh.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace prove {

using namespace std::chrono_literals;
using Orologio = std::chrono::steady_clock;

std::optional<std::string> comando_breve(ormeggio::ssh::Connessione& c, const std::string& comando,
                                         const std::optional<std::string>& password_sudo) {
    // Le stesse attese dell'esecutore del programma.
    constexpr auto ATTESA = 30s;
    // Any exception from opening, writing, reading or waiting becomes the returned error text, so
    // one failed command never stops a worker thread.
    try {
        auto canale = c.apri_canale(password_sudo ? "sudo -S -p '' " + comando : comando);
        // With sudo the password is the first line of standard input, so it must be written before
        // `chiudi_scrittura` ends the input.
        if (password_sudo) canale->scrivi(*password_sudo + "\n");
        canale->chiudi_scrittura();
        std::string uscita, errori;
        canale->leggi_tutto(uscita, errori, ATTESA);
        auto stato = canale->attendi_uscita(ATTESA);
        canale->chiudi();
        if (!stato) return "nessuno stato di uscita entro 30 s";
        if (*stato != 0) return "uscita " + std::to_string(*stato) + ": " + errori;
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

double Latenze::percentile(double p) const {
    // Needs `ms` sorted; the index is truncated and clamped to the last element, e.g. 4 values
    // with p=0.5 give index 2 and p=1.0 gives index 3.
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
}

size_t Latenze::oltre(double soglia_ms) const {
    // `upper_bound` on the sorted values counts only those strictly above the threshold: for {5,
    // 10000, 12000} and 10000 the result is 1.
    return static_cast<size_t>(ms.end() - std::upper_bound(ms.begin(), ms.end(), soglia_ms));
}

Latenze raffica(int thread, const std::function<bool(int, int)>& continua,
                const std::function<std::optional<std::string>(int, int)>& comando) {
    Latenze r;
    std::mutex m;
    std::vector<std::thread> tt;
    for (int t = 0; t < thread; ++t) {
        tt.emplace_back([&, t] {
            for (int i = 0; continua(t, i); ++i) {
                auto t0 = Orologio::now();
                auto errore = comando(t, i);
                // The time covers the whole command, including channel opening and the exit wait.
                double ms = std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
                std::lock_guard b(m);
                r.ms.push_back(ms);
                if (errore) {
                    // The post-increment compares the old count, so only the first failure across
                    // all threads sets `primo_errore`.
                    if (r.falliti++ == 0) r.primo_errore = *errore;
                }
            }
        });
    }
    for (auto& t : tt) t.join();
    // Sorting after every join gives `percentile`, `massimo` and `oltre` their precondition.
    std::sort(r.ms.begin(), r.ms.end());
    return r;
}

void scrivi_casuale(const std::string& percorso, uint64_t byte, uint64_t seme) {
    std::ofstream f(percorso, std::ios::binary | std::ios::trunc);
    std::mt19937_64 g(seme);
    // 1 << 17 words of 8 bytes make a 1 MiB block; the last write is cut to what remains, e.g. 1.5
    // MiB is written as 1 MiB then 0.5 MiB.
    std::vector<uint64_t> blocco(1 << 17);
    for (uint64_t scritti = 0; scritti < byte;) {
        for (auto& x : blocco) x = g();
        uint64_t n = std::min<uint64_t>(byte - scritti, blocco.size() * 8);
        f.write(reinterpret_cast<const char*>(blocco.data()), static_cast<std::streamsize>(n));
        scritti += n;
    }
}

EsitoSforzo sotto_sforzo(ormeggio::ssh::Connessione& c, const ParametriSforzo& p) {
    EsitoSforzo esito;
    auto sftp = c.apri_sftp();
    const std::string su = p.locale + "/su", giu = p.locale + "/giu";
    const std::string remoto_su = p.remota + "/su", remoto_giu = p.remota + "/giu";
    scrivi_casuale(su, p.mib << 20);
    // The download source is uploaded before the loops start. Uploads target a different remote
    // name, so the two loops never share a file.
    sftp->invia(su, remoto_giu);

    const auto fine = Orologio::now() + p.durata;
    auto in_tempo = [&] { return Orologio::now() < fine; };
    // Un trasferimento che fallisce si ferma: il suo errore è il risultato.
    auto ciclo = [&](int& volte, std::string& errore, const std::function<void()>& passo) {
        // `passo` is copied because the lambdas at the call sites are temporaries that die before
        // the thread runs them.
        return std::thread([&, passo] {
            try {
                while (in_tempo()) {
                    passo();
                    ++volte;
                }
            } catch (const std::exception& e) {
                errore = e.what();
            }
        });
    };
    std::thread invio = ciclo(esito.invii, esito.errore_invio, [&] { sftp->invia(su, remoto_su); });
    std::thread ricezione =
        ciclo(esito.ricezioni, esito.errore_ricezione, [&] { sftp->ricevi(remoto_giu, giu); });
    std::optional<std::string> password;
    if (!p.password.empty()) password = p.password;
    esito.comandi = raffica(
        p.thread, [&](int, int) { return in_tempo(); },
        [&](int t, int) { return comando_breve(c, "true", t % 2 ? password : std::nullopt); });
    invio.join();
    ricezione.join();
    for (const auto& r : {remoto_su, remoto_giu}) {
        try {
            // Removal failures are ignored so cleanup cannot hide the measured result.
            sftp->rimuovi(r);
        } catch (const std::exception&) {
        }
    }
    return esito;
}

}  // namespace prove
