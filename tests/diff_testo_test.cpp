// Le differenze di testo della finestra del confronto, come diff -u: blocchi con
// tre righe di contesto, cambi vicini in un blocco solo, testi uguali senza niente.
#include "compare/diff_testo.h"

#include <gtest/gtest.h>

#include <string>

using namespace ormeggio;

namespace {

std::string numerate(int da, int a) {
    std::string s;
    for (int k = da; k <= a; ++k) s += "riga " + std::to_string(k) + "\n";
    return s;
}

}  // namespace

TEST(DifferenzeTesto, ComeDiffU) {
    struct Caso {
        const char* nome;
        std::string a, b, atteso;
    };
    const Caso casi[] = {
        {"uguali", numerate(1, 5), numerate(1, 5), ""},
        {"una riga in mezzo", numerate(1, 10),
         numerate(1, 4) + "riga CINQUE\n" + numerate(6, 10),
         "@@ -2,7 +2,7 @@\n riga 2\n riga 3\n riga 4\n-riga 5\n+riga CINQUE\n riga 6\n riga 7\n "
         "riga 8\n"},
        {"aggiunta in testa", numerate(1, 5), "nuova\n" + numerate(1, 5),
         "@@ -1,3 +1,4 @@\n+nuova\n riga 1\n riga 2\n riga 3\n"},
        {"tolta in fondo", numerate(1, 5), numerate(1, 4),
         "@@ -2,4 +2,3 @@\n riga 2\n riga 3\n riga 4\n-riga 5\n"},
        {"due blocchi lontani", numerate(1, 20),
         "X\n" + numerate(2, 19) + "Y\n",
         "@@ -1,4 +1,4 @@\n-riga 1\n+X\n riga 2\n riga 3\n riga 4\n"
         "@@ -17,4 +17,4 @@\n riga 17\n riga 18\n riga 19\n-riga 20\n+Y\n"},
        {"da vuoto", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        const std::string d = differenze_testo(c.a, c.b, "locale", "server");
        if (c.atteso.empty()) {
            EXPECT_EQ(d, "");
            continue;
        }
        EXPECT_EQ(d, "--- locale\n+++ server\n" + c.atteso);
    }
}

TEST(DifferenzeTesto, BinarioETrattiGrandi) {
    EXPECT_TRUE(e_testo("<?php echo 1;\n"));
    EXPECT_FALSE(e_testo(std::string("PNG\0\x01", 5)));
    // Un tratto diverso troppo grande per la tabella: tutto tolto e tutto messo,
    // e ogni riga c'è.
    std::string a, b;
    for (int k = 0; k < 5000; ++k) a += "a" + std::to_string(k) + "\n", b += "b" + std::to_string(k) + "\n";
    const std::string d = differenze_testo(a, b, "x", "y");
    EXPECT_NE(d.find("@@ -1,5000 +1,5000 @@\n-a0\n"), std::string::npos);
    EXPECT_NE(d.find("\n+b4999\n"), std::string::npos);
}
