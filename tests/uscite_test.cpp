// etichetta: unit
#include "remote/uscite.h"

#include <gtest/gtest.h>

using namespace ormeggio;

// A stat line must have exactly three non-empty fields split by "|"; surrounding spaces and the
// newline are trimmed, and anything else yields std::nullopt.
TEST(Uscite, AttributiDaStat) {
    struct Caso {
        std::string uscita;
        std::optional<Attributi> atteso;
    } casi[] = {
        {"root|www-data|2750\n", Attributi{"root", "www-data", "2750"}},
        {"  utente|gruppo|644  ", Attributi{"utente", "gruppo", "644"}},
        {"root|www-data", std::nullopt},
        {"root|www-data|755|altro", std::nullopt},
        {"|www-data|755", std::nullopt},
        {"root||755", std::nullopt},
        {"root|www-data|", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(attributi_da_stat(c.uscita), c.atteso) << c.uscita;
}

TEST(Uscite, ImprontaDaSha256sum) {
    // 64 hex characters, the length of a SHA-256 digest; 63 must be rejected.
    const std::string h(64, 'a');
    struct Caso {
        std::string uscita;
        std::optional<std::string> atteso;
    } casi[] = {
        {h + "  /srv/sito/index.php\n", h},
        // Un nome con "\" o un a capo: sha256sum mette una barra rovescia davanti.
        {"\\" + h + "  /srv/sito/a\\nb\n", h},
        {h.substr(1) + "  corto", std::nullopt},
        {"sha256sum: /srv/x: No such file or directory", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : casi) EXPECT_EQ(impronta_da_sha256sum(c.uscita), c.atteso) << c.uscita;
}
