/*
 * Tests confronta, which takes two path-to-size maps and returns the differences as the first side
 * sees them. A path found only in the first map is "nuovo", and a path with a different size is
 * "modificato"; both carry the first map's size. When both hash functions are given, paths with
 * equal sizes are settled by hash. Each side's function is called once, with the same sorted list
 * of paths. A hash missing on either side becomes a warning, added once per path, and an exception
 * thrown by a hash function reaches the caller. Results are ordered without regard to case.
 */
#include "compare/differenze.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/i18n.h"
#include "compare/tipi_confronto.h"

using namespace ormeggio;
using Percorsi = std::vector<std::string>;

namespace {

// Funzione d'impronta che registra le chiamate e risponde da una tabella.
struct Impronte {
    // Hashes for the paths it knows; any path not in the table is left out of the reply, which
    // confronta treats as a file it could not read.
    MappaHash tabella;
    // Pointer, so that the const operator() can still record every call, and so that two instances
    // can write into one shared vector.
    std::vector<Percorsi>* chiamate;
    MappaHash operator()(const Percorsi& percorsi) const {
        chiamate->push_back(percorsi);
        MappaHash r;
        for (const auto& p : percorsi)
            if (auto it = tabella.find(p); it != tabella.end()) r.emplace(p, it->second);
        return r;
    }
};

}  // namespace

// With no hash functions an equal size counts as the same file, so "uguale" is dropped. The order
// a.txt, B.txt, c.txt shows that sorting ignores case.
TEST(Confronta, DimensioniSenzaImpronte) {
    const MappaDimensioni locale = {
        {"B.txt", 3}, {"a.txt", 1}, {"c.txt", 2}, {"uguale", 0}, {"cambia", 10}};
    const MappaDimensioni remoto = {{"uguale", 0}, {"cambia", 11}, {"solo_remoto", 5}};
    EXPECT_EQ(confronta(locale, remoto), (std::vector<Differenza>{{"a.txt", "nuovo", 1},
                                                                  {"B.txt", "nuovo", 3},
                                                                  {"c.txt", "nuovo", 2},
                                                                  {"cambia", "modificato", 10}}));
    // invertendo le mappe si inverte la direzione
    EXPECT_EQ(confronta(remoto, locale),
              (std::vector<Differenza>{{"cambia", "modificato", 11}, {"solo_remoto", "nuovo", 5}}));
    // Two empty maps give an empty result.
    EXPECT_TRUE(confronta({}, {}).empty());
}

TEST(Confronta, OrdineStabileFraPercorsiCheDifferisconoPerMaiuscole) {
    const MappaDimensioni a = {{"b", 1}, {"A", 1}, {"a", 1}, {"B", 1}};
    auto r = confronta(a, {});
    Percorsi ordine;
    for (auto& d : r) ordine.push_back(d.percorso);
    // a parità di minuscole resta l'ordine della mappa
    EXPECT_EQ(ordine, (Percorsi{"A", "a", "B", "b"}));
}

TEST(Confronta, ImpronteSoloPerLeDimensioniUguali) {
    std::vector<Percorsi> chiamate_a, chiamate_b;
    const MappaDimensioni a = {
        {"nuovo", 4}, {"stesso", 5}, {"diverso", 5}, {"vuoto", 0}, {"taglia", 9}};
    const MappaDimensioni b = {{"stesso", 5}, {"diverso", 5}, {"vuoto", 0}, {"taglia", 8}};
    Impronte ha{{{"stesso", "1"}, {"diverso", "2"}, {"vuoto", "0"}}, &chiamate_a};
    Impronte hb{{{"stesso", "1"}, {"diverso", "3"}, {"vuoto", "0"}}, &chiamate_b};
    std::vector<Avviso> avvisi;
    auto r = confronta(a, b, ha, hb, &avvisi);
    EXPECT_EQ(
        r, (std::vector<Differenza>{
               {"diverso", "modificato", 5}, {"nuovo", "nuovo", 4}, {"taglia", "modificato", 9}}));
    // una sola chiamata per lato, con gli stessi percorsi
    ASSERT_EQ(chiamate_a.size(), 1u);
    EXPECT_EQ(chiamate_a, chiamate_b);
    // Only the paths present on both sides with equal sizes are hashed, passed in sorted order;
    // "nuovo" and "taglia" are not among them.
    EXPECT_EQ(chiamate_a[0], (Percorsi{"diverso", "stesso", "vuoto"}));
    EXPECT_TRUE(avvisi.empty());

    // con una sola funzione d'impronta non si chiama nulla: uguale dimensione, uguale file
    chiamate_a.clear();
    // When one function is missing no hashing happens, so "diverso" counts as equal and only
    // "nuovo" and "taglia" remain.
    EXPECT_EQ(confronta(a, b, ha, {}).size(), 2u);
    EXPECT_TRUE(chiamate_a.empty());
    // mappe vuote: nessuna chiamata
    EXPECT_TRUE(confronta({}, {}, ha, hb).empty());
    EXPECT_TRUE(chiamate_a.empty());
}

// A path with no hash on one side gives no difference. Instead it adds a warning, unless the list
// already holds one for that path.
TEST(Confronta, ImprontaMancanteDiventaAvvisoUnaVolta) {
    std::vector<Percorsi> chiamate;
    const MappaDimensioni m = {{"gia_avvisato", 1}, {"illeggibile_remoto", 2}, {"ok", 3}};
    // ha lacks "gia_avvisato" and hb lacks "illeggibile_remoto", so each side misses one path.
    Impronte ha{{{"illeggibile_remoto", "x"}, {"ok", "y"}}, &chiamate};
    Impronte hb{{{"gia_avvisato", "z"}, {"ok", "y"}}, &chiamate};
    std::vector<Avviso> avvisi = {{"gia_avvisato", "Permission denied"}};
    auto r = confronta(m, m, ha, hb, &avvisi);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(avvisi, (std::vector<Avviso>{{"gia_avvisato", "Permission denied"},
                                           {"illeggibile_remoto",
                                            "contenuto non confrontabile: file non leggibile"}}));
    // senza lista degli avvisi il file manca e basta
    EXPECT_TRUE(confronta(m, m, ha, hb).empty());
}

TEST(Confronta, GliErroriDelleImprontePassano) {
    const MappaDimensioni m = {{"a", 1}};
    FunzioneHash fallisce = [](const Percorsi&) -> MappaHash {
        throw ErroreRemoto("Non riesco a confrontare");
    };
    FunzioneHash vuota = [](const Percorsi&) { return MappaHash{}; };
    // Because fallisce throws, the ErroreRemoto leaves confronta without being caught or turned
    // into a warning.
    EXPECT_THROW(confronta(m, m, vuota, fallisce), ErroreRemoto);
}
