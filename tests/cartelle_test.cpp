// Dove il programma cerca librerie e aiuto: nella build accanto a sé, installato
// nelle cartelle del prefisso.
#include "shell/cartelle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "supporto/supporto.h"

using namespace ormeggio;

namespace {

TEST(Cartelle, BuildAccantoInstallatoNelPrefisso) {
    const std::string radice = prove::cartella_temporanea("cartelle");
    // Una build in una cartella di nome "bin": libormeggio.so accanto la distingue.
    std::filesystem::create_directories(radice + "/build/bin");
    prove::scrivi_file(radice + "/build/bin/libormeggio.so", "");
    std::filesystem::create_directories(radice + "/prefisso/bin");
    struct Caso {
        std::string eseguibile_in;
        std::string librerie;
        std::string aiuto;
    };
    const std::string librerie = CARTELLA_LIBRERIE_INSTALLATE;
    EXPECT_EQ(librerie.rfind("lib/", 0), 0u) << librerie;
    EXPECT_EQ(std::string(CARTELLA_DOCUMENTI_INSTALLATI), "share/doc/ormeggio");
    const std::vector<Caso> casi = {
        {"/usr/bin", "/usr/" + librerie, "/usr/share/doc/ormeggio/README.md"},
        {radice + "/prefisso/bin", radice + "/prefisso/" + librerie,
         radice + "/prefisso/share/doc/ormeggio/README.md"},
        {radice + "/build/bin", radice + "/build/bin", radice + "/build/bin/README.md"},
        {"/work/build", "/work/build", "/work/build/README.md"},
        {"/work/build/tests", "/work/build/tests", "/work/build/tests/README.md"},
    };
    for (const auto& c : casi) {
        auto r = cartelle_programma(c.eseguibile_in);
        EXPECT_EQ(r.librerie, c.librerie) << c.eseguibile_in;
        EXPECT_EQ(r.aiuto, c.aiuto) << c.eseguibile_in;
    }
    std::filesystem::remove_all(radice);
}

}  // namespace
