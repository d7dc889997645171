// etichetta: unit
// Il testo dell'avanzamento dai contatori di un lavoro: conteggi, byte, velocità
// e tempo che manca solo quando la stima è stabile, nelle due lingue.
#include "base/avanzamento.h"

#include <gtest/gtest.h>

#include "base/i18n.h"

using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

class Avanzamento : public ::testing::Test {
  protected:
    void TearDown() override { set_language("it"); }
};

// Un lavoro che va a velocità costante: 1 MB e un file al secondo, 4 in tutto.
// La misura si legge ogni mezzo secondo, come farebbe l'interfaccia.
TEST_F(Avanzamento, ConteggiVelocitaEStimaDopoCheSiEStabilizzata) {
    struct Caso {
        double secondi;
        const char* it;
        const char* en;
    };
    const std::vector<Caso> casi = {
        {0.5, "0/4 file · 500,0 kB/4,0 MB · /s/f0", "0/4 files · 500.0 kB/4.0 MB · /s/f0"},
        {1.0, "1/4 file · 1,0 MB/4,0 MB · 1,0 MB/s · /s/f1", "1/4 files · 1.0 MB/4.0 MB · 1.0 MB/s · /s/f1"},
        {2.0, "2/4 file · 2,0 MB/4,0 MB · 1,0 MB/s · mancano 2 s · /s/f2",
         "2/4 files · 2.0 MB/4.0 MB · 1.0 MB/s · 2 s left · /s/f2"},
    };
    for (const char* lingua : {"it", "en"}) {
        set_language(lingua);
        const auto inizio = Misura::Orologio::now();
        Misura misura(inizio);
        Lavoro l;
        l.aggiungi(4, 4'000'000);
        for (double s = 0.5; s <= 3.0; s += 0.5) {
            l.file_fatti = static_cast<uint64_t>(s);
            l.byte_fatti = static_cast<uint64_t>(s * 1e6);
            l.corrente("/s/f" + std::to_string(static_cast<int>(s)));
            const std::string testo =
                misura.testo(l, inizio + std::chrono::duration_cast<Misura::Orologio::duration>(
                                             std::chrono::duration<double>(s)));
            for (const auto& c : casi)
                if (c.secondi == s) EXPECT_EQ(testo, lingua == std::string("it") ? c.it : c.en) << s;
        }
        // Una stima smussata: segue il lavoro senza saltare (a 3 s ne manca 1).
        ASSERT_TRUE(misura.mancano());
        EXPECT_GT(*misura.mancano(), 1.0);
        EXPECT_LT(*misura.mancano(), 2.0);
    }
}

// Un lavoro senza byte (l'eliminazione, i permessi) va in file al secondo; i
// contatori oltre il totale non escono dal totale.
TEST_F(Avanzamento, SoloFileEContatoriOltreIlTotale) {
    const auto inizio = Misura::Orologio::now();
    Misura misura(inizio);
    Lavoro l;
    l.aggiungi(10);
    l.file_fatti = 4;
    EXPECT_EQ(misura.testo(l, inizio + 500ms), "4/10 file");
    l.file_fatti = 12;
    // Velocità: 8 file/s nel primo mezzo secondo, poi 12; la media mobile pesa 0,3 il nuovo.
    EXPECT_EQ(misura.testo(l, inizio + 1000ms), "10/10 file · 9,2 file/s");
}

TEST_F(Avanzamento, ByteEDurateLeggibili) {
    const std::vector<std::pair<uint64_t, std::string>> byte = {
        {0, "0 B"}, {999, "999 B"}, {1500, "1,5 kB"}, {2'345'678, "2,3 MB"}, {7'100'000'000, "7,1 GB"}};
    for (const auto& [b, atteso] : byte) EXPECT_EQ(Misura::byte_leggibili(b), atteso);
    const std::vector<std::pair<double, std::string>> durate = {
        {0.4, "0 s"}, {59.4, "59 s"}, {61, "1:01"}, {3725, "1:02:05"}, {-3, "0 s"}};
    for (const auto& [s, atteso] : durate) EXPECT_EQ(Misura::durata(s), atteso);
}

// L'annullamento si vede da ogni thread e ferma chi controlla.
TEST_F(Avanzamento, AnnullamentoFermaChiControlla) {
    Lavoro l;
    EXPECT_NO_THROW(Lavoro::controlla(&l));
    EXPECT_NO_THROW(Lavoro::controlla(nullptr));
    EXPECT_FALSE(Lavoro::annullato(nullptr));
    l.annulla();
    EXPECT_TRUE(Lavoro::annullato(&l));
    EXPECT_THROW(Lavoro::controlla(&l), Annullato);
}

}  // namespace
