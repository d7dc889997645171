// Banco dell'avanzamento e dell'annullamento di un caricamento di 3000 file in un
// sito di root con sudo: lo stesso caricamento con i contatori del lavoro letti e
// messi in testo dieci volte al secondo (come fa la finestra) e senza, a giri
// alternati; poi il tempo fra "Annulla" e la fine del lavoro, durante l'invio e
// durante la collocazione.
// Uso: scripts/bench avanzamento [giri] (diretto e attraverso il relè).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/quotatura.h"
#include "base/avanzamento.h"
#include "browser/caricamento.h"
#include "remote/eliminazione.h"
#include "remote/permessi.h"
#include "supporto/supporto.h"

#include "banco.h"

using namespace ormeggio;
using banco::mediana;
using banco::shell;
namespace fs = std::filesystem;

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
    banco::da_togliere().push_back(casa);
    const std::string locale = std::string(casa) + "/sito";
    const std::string sito = "/srv/ormeggio-banco-avanzamento";
    fs::remove_all(sito);
    banco::da_togliere().push_back(sito);
    fs::create_directories(sito);
    shell("chown root:www-data " + q(sito) + " && chmod 2750 " + q(sito));
    constexpr int CARTELLE = 30, PER_CARTELLA = 100;
    for (int c = 0; c < CARTELLE; ++c) {
        fs::create_directories(locale + "/d" + std::to_string(c));
        for (int i = 0; i < PER_CARTELLA; ++i)
            prove::scrivi_file(locale + "/d" + std::to_string(c) + "/f" + std::to_string(i) + ".php",
                               "<?php // " + std::to_string(c * 1000 + i) + "\n" +
                                   std::string(2000 + i * 7, 'x') + "\n");
    }
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto remoto = std::make_shared<Remoto>(conn, conn->apri_sftp(), f["PASSWORD"]);
    Trasferimenti tr(remoto);
    remoto->esegui_lettura("true");

    auto carica = [&](Lavoro* lavoro) {
        auto r = caricamento::carica_selezione(tr, {locale}, sito, {}, nullptr, lavoro);
        size_t ok = 0;
        if (auto* esiti = std::get_if<std::vector<Esito>>(&r.front()))
            for (const auto& e : *esiti) ok += e.stato == "nuovo" || e.stato == "sovrascritto";
        return ok;
    };
    auto pulisci = [&] { shell("rm -rf " + q(sito + "/sito")); };

    // Con e senza avanzamento, a giri alternati; ogni giro su un sito vuoto.
    std::vector<double> senza, con;
    for (int g = 0; g < giri; ++g) {
        pulisci();
        const auto t0 = banco::Orologio::now();
        if (carica(nullptr) != CARTELLE * PER_CARTELLA) banco::fallisci("caricamento incompleto");
        senza.push_back(banco::ms_da(t0));
        pulisci();
        Lavoro lavoro;
        std::atomic<bool> fine{false};
        // Il lettore fa quello che fa la finestra: dieci testi al secondo.
        std::thread lettore([&] {
            Misura misura;
            size_t caratteri = 0;
            while (!fine) {
                caratteri += misura.testo(lavoro).size();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (caratteri == 0) banco::fallisci("nessun avanzamento letto");
        });
        const auto t1 = banco::Orologio::now();
        const size_t ok = carica(&lavoro);
        con.push_back(banco::ms_da(t1));
        fine = true;
        lettore.join();
        if (ok != CARTELLE * PER_CARTELLA) banco::fallisci("caricamento incompleto");
    }
    // Sulla macchina condivisa il carico degli altri sposta le mediane: anche i
    // tempi migliori, che mostrano il costo proprio dell'avanzamento.
    const double s = mediana(senza), c = mediana(con);
    const double sm = *std::min_element(senza.begin(), senza.end()),
                 cm = *std::min_element(con.begin(), con.end());
    std::printf("caricamento di %d file: senza avanzamento %.0f ms, con avanzamento %.0f ms "
                "(%+.1f%%); migliori %.0f e %.0f ms (%+.1f%%)\n",
                CARTELLE * PER_CARTELLA, s, c, (c / s - 1) * 100, sm, cm, (cm / sm - 1) * 100);

    // Annulla: dal clic alla fine del lavoro (esiti pronti, temporanei tolti).
    struct Momento {
        const char* nome;
        std::function<bool(const Lavoro&)> quando;
    };
    const std::vector<Momento> momenti = {
        {"durante l'invio", [](const Lavoro& l) { return l.byte_fatti > 0; }},
        {"durante la collocazione", [](const Lavoro& l) { return l.file_fatti >= 300; }},
    };
    for (const auto& m : momenti) {
        std::vector<double> tempi;
        for (int g = 0; g < giri; ++g) {
            pulisci();
            Lavoro lavoro;
            banco::Orologio::time_point premuto;
            std::thread t([&] { carica(&lavoro); });
            while (!m.quando(lavoro)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            premuto = banco::Orologio::now();
            lavoro.annulla();
            t.join();
            tempi.push_back(banco::ms_da(premuto));
        }
        std::printf("annullamento %s: %.0f ms (peggiore %.0f ms)\n", m.nome, mediana(tempi),
                    *std::max_element(tempi.begin(), tempi.end()));
    }
    // Annulla di un'eliminazione e di un 755 ricorsivo (con sudo, dall'agente) su un
    // albero di root di diecimila file, appena il lavoro comincia a contare.
    const std::string albero = sito + "/albero";
    auto prepara_albero = [&] {
        shell("rm -rf " + q(albero) + " && mkdir -p " + q(albero) + " && cd " + q(albero) +
              " && for c in 0 1 2 3 4 5 6 7 8 9; do mkdir c$c && (cd c$c && seq 1000 | xargs touch); "
              "done && chown -R root:www-data . && chmod -R 2750 .");
    };
    struct Lavoro_remoto {
        const char* nome;
        std::function<void(Lavoro*)> fai;
    };
    const std::vector<Lavoro_remoto> remoti = {
        {"di un'eliminazione",
         [&](Lavoro* l) { eliminazione::elimina(*remoto, {{albero, *remoto->identita_di(albero)}}, l); }},
        {"di un 755 ricorsivo",
         [&](Lavoro* l) {
             permessi::esegui_chmod(*remoto, {{albero, *remoto->identita_di(albero)}}, 0755, true, l);
         }},
    };
    for (const auto& m : remoti) {
        std::vector<double> tempi;
        for (int g = 0; g < giri; ++g) {
            prepara_albero();
            Lavoro lavoro;
            std::atomic<bool> finito{false};
            std::thread t([&] {
                m.fai(&lavoro);
                finito = true;
            });
            while (lavoro.file_fatti == 0 && !finito)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (finito) banco::fallisci("lavoro finito prima di contare");
            const auto premuto = banco::Orologio::now();
            lavoro.annulla();
            t.join();
            tempi.push_back(banco::ms_da(premuto));
        }
        std::printf("annullamento %s: %.0f ms (peggiore %.0f ms)\n", m.nome, mediana(tempi),
                    *std::max_element(tempi.begin(), tempi.end()));
    }
    conn->chiudi();
    banco::fine(0);
}
