// etichetta: unit
#include "base/in_parallelo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

using ormeggio::in_parallelo;

// Ogni indice una volta sola, e mai più lavori insieme del tetto.
TEST(InParallelo, OgniIndiceUnaVoltaSottoIlTetto) {
    struct Caso {
        size_t n, massimo;
    } casi[] = {{0, 4}, {1, 4}, {5, 1}, {100, 8}, {3, 256}, {40, 0}};
    for (const auto& c : casi) {
        std::vector<std::atomic<int>> volte(c.n);
        std::atomic<size_t> ora{0}, picco{0};
        in_parallelo(c.n, c.massimo, [&](size_t i) {
            const size_t dentro = ++ora;
            for (size_t p = picco; dentro > p && !picco.compare_exchange_weak(p, dentro);) {
            }
            ++volte[i];
            ora--;
        });
        for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(volte[i], 1) << c.n << "/" << c.massimo;
        EXPECT_LE(picco.load(), std::max<size_t>(c.massimo, 1)) << c.n << "/" << c.massimo;
    }
}

// Con n = tetto ogni lavoro aspetta gli altri: finisce solo se girano tutti insieme.
TEST(InParallelo, ArrivaAlTetto) {
    constexpr size_t N = 8;
    std::mutex m;
    std::condition_variable cv;
    size_t arrivati = 0;
    std::atomic<size_t> senza_compagni{0};
    in_parallelo(N, N, [&](size_t) {
        std::unique_lock<std::mutex> l(m);
        ++arrivati;
        cv.notify_all();
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return arrivati == N; }))
            ++senza_compagni;
    });
    EXPECT_EQ(senza_compagni.load(), 0u);
}

// Un lavoro che solleva non ferma gli altri; la sua eccezione arriva al chiamante.
TEST(InParallelo, EccezioneDopoTuttiGliAltri) {
    for (size_t massimo : {1, 4}) {
        std::atomic<size_t> fatti{0};
        EXPECT_THROW(in_parallelo(10, massimo,
                                  [&](size_t i) {
                                      if (i == 3) throw std::runtime_error("tre");
                                      ++fatti;
                                  }),
                     std::runtime_error);
        EXPECT_EQ(fatti.load(), 9u) << massimo;
    }
}
