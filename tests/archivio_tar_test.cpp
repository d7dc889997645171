// L'archivio si fa con il tar vero di questa macchina, negli stessi formati che
// arrivano dal server.
#include "remote/archivio_tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/quotatura.h"
#include "supporto/supporto.h"

using namespace ormeggio;
namespace fs = std::filesystem;

namespace {

// The names are picked to trip up shell and tar: a leading dash, a newline, $( ), a name longer
// than 100 bytes, binary data with NUL bytes, and a hard link.
class ArchivioTarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        radice = prove::cartella_temporanea("tar");
        // The relative part alone is 60+1+90+4 = 155 characters, more than tar's 100-byte name
        // field, so each format must store it in its own way for long names.
        const std::string lungo = std::string(60, 'l') + "/" + std::string(90, 'm') + ".php";
        contenuti = {
            {"/vuoto", ""},
            {"/-n", "opzione?"},
            {"/riga\nnuova", "a capo"},
            {"/$(touch x)", "sostituzione"},
            {"/" + lungo, "nome lungo"},
            {"/binario.bin", std::string("\0\xff\0tar\0", 7) + std::string(1500, 'z')},
        };
        fs::create_directories(radice + "/" + std::string(60, 'l'));
        for (const auto& [nome, dati] : contenuti) prove::scrivi_file(radice + nome, dati);
        fs::permissions(radice + "/-n", fs::perms(0750));
        fs::permissions(radice + "/binario.bin", fs::perms(0600));
        // --hard-dereference makes tar store the linked file's content again, so "/stesso" is
        // expected as a regular file with the content of "/-n".
        fs::create_hard_link(radice + "/-n", radice + "/stesso");
        contenuti["/stesso"] = "opzione?";
        // percorsi follows the map's key order, which is both the order given to tar and the order
        // expected back.
        for (const auto& [nome, dati] : contenuti) percorsi.push_back(radice + nome);
    }

    std::string tar(const std::string& opzioni) {
        // -P keeps the absolute names, --no-recursion archives only the listed paths, "--" ends
        // the options, and q quotes each path for the shell.
        std::string comando =
            "tar -c -P -h --hard-dereference --no-recursion " + opzioni + " -f - --";
        for (const auto& p : percorsi) comando += " " + q(p);
        int stato = -1;
        std::string uscita = prove::esegui_locale(comando, &stato);
        EXPECT_EQ(stato, 0);
        return uscita;
    }

    std::string radice;
    std::map<std::string, std::string> contenuti;
    std::vector<std::string> percorsi;
};

TEST_F(ArchivioTarTest, OgniFileConNomeEContenutoEsatti) {
    for (const std::string formato : {"--format=gnu", "--format=ustar"}) {
        SCOPED_TRACE(formato);
        const std::string archivio = tar(formato);
        auto voci = leggi_tar(archivio);
        ASSERT_TRUE(voci);
        ASSERT_EQ(voci->size(), percorsi.size());
        for (size_t i = 0; i < percorsi.size(); ++i) {
            SCOPED_TRACE(percorsi[i]);
            EXPECT_EQ((*voci)[i].nome, percorsi[i]);
            EXPECT_TRUE((*voci)[i].e_file());
            EXPECT_EQ((*voci)[i].modo, prove::modo(percorsi[i]));
            // The map key is the path without the radice prefix.
            EXPECT_EQ((*voci)[i].contenuto, contenuti[percorsi[i].substr(radice.size())]);
        }
    }
}

TEST_F(ArchivioTarTest, CartellaEFifoSonoVociMaNonFile) {
    const std::string fifo = radice + "/coda";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    percorsi = {radice + "/" + std::string(60, 'l'), fifo};
    auto voci = leggi_tar(tar("--format=gnu"));
    ASSERT_TRUE(voci);
    ASSERT_EQ(voci->size(), 2u);
    // In tar, type '5' is a directory and '6' is a FIFO; neither counts as a file.
    EXPECT_EQ((*voci)[0].tipo, '5');
    EXPECT_EQ((*voci)[1].tipo, '6');
    EXPECT_FALSE((*voci)[0].e_file());
    EXPECT_FALSE((*voci)[1].e_file());
}

// Un archivio di cui manca una parte, o guasto, non dà nessuna voce.
TEST_F(ArchivioTarTest, ArchivioGuastoNonDaNulla) {
    const std::string buono = tar("--format=gnu");
    ASSERT_TRUE(leggi_tar(buono));
    // Dove finisce la prima voce: intestazione del nome lungo, nome, intestazione, dati.
    struct Caso {
        const char* cosa;
        std::string archivio;
    };
    std::string somma = buono;
    // Flipping a bit in byte 10, inside the name field of the first header, makes the stored
    // checksum wrong.
    somma[10] ^= 1;
    std::string misura = buono;
    // The size field of the first header starts at offset 124 in the tar layout, and '9' is not an
    // octal digit.
    misura[124 + 10] = '9';
    // Each variant cuts or damages the good archive, and any one of them must make leggi_tar give
    // nothing.
    const Caso casi[] = {
        {"vuoto", ""},
        {"a metà di un'intestazione", buono.substr(0, 300)},
        {"dopo la prima voce, senza la fine", buono.substr(0, 2048)},
        {"senza i blocchi di fine", buono.substr(0, buono.find(std::string(1024, '\0'), 512))},
        {"somma di controllo sbagliata", somma},
        {"misura non ottale", misura},
        {"formato pax", tar("--format=pax")},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.cosa);
        EXPECT_FALSE(leggi_tar(c.archivio));
    }
}

}  // namespace
