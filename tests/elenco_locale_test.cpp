// etichetta: unit
#include "browser/elenco_locale.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "supporto/supporto.h"

using namespace ormeggio;

// normalizza_percorso merges repeated slashes and removes ".", "..", and a trailing slash. ".."
// above "/" stops at the root, while in a relative path it is kept. An empty relative result
// becomes ".", "~" is handled as a plain first part, and trailing spaces inside names are kept.
TEST(NormalizzaPercorso, ComeScrittoSenzaRidondanze) {
    struct Caso {
        std::string scritto, atteso;
    } casi[] = {
        {"/", "/"},   {"/a//b/./c/../", "/a/b"}, {"///tmp", "/tmp"},
        {"/..", "/"}, {"/../..//x", "/x"},       {"a/..", "."},
        {"./", "."},  {"../x/..", ".."},         {"sotto/", "sotto"},
        {"~", "~"},   {"~/x/../y", "~/y"},       {"/spazio finale /", "/spazio finale "},
    };
    for (const auto& c : casi) EXPECT_EQ(normalizza_percorso(c.scritto), c.atteso) << c.scritto;
}

TEST(ElencoLocale, UnaCartellaCheNonSiLeggeDaIlSuoErrore) {
    const std::string dir = prove::cartella_temporanea("elenco");
    prove::scrivi_file(dir + "/file", "x");
    struct Caso {
        std::string percorso, errore;
    } casi[] = {
        {dir + "/manca", "No such file or directory"},
        {dir + "/file", "Not a directory"},
    };
    for (const auto& c : casi) {
        // elenco_locale returns the entries together with an optional error text; when the path
        // cannot be read the entries are empty and the text is the system's message.
        auto [voci, errore] = elenco_locale(c.percorso);
        EXPECT_TRUE(voci.empty()) << c.percorso;
        EXPECT_EQ(errore.value_or("(nessuno)"), c.errore) << c.percorso;
    }
    auto [voci, errore] = elenco_locale(dir);
    EXPECT_FALSE(errore);
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_EQ(voci[0].nome_grezzo, "file");
    // Removes the temporary folder so the next run starts clean.
    std::filesystem::remove_all(dir);
}
