// etichetta: unit
#include "base/impronte.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "base/descrittore.h"
#include "base/esadecimale.h"
#include "sessions/ssh_modulo.h"
#include "supporto/supporto.h"

using namespace ormeggio;

// esadecimale writes two lowercase digits per byte. da_esadecimale also accepts uppercase. It
// rejects an odd length or a non-hex digit by returning something that tests false.
TEST(Esadecimale, DueCifreMinuscolePerByte) {
    EXPECT_EQ(esadecimale("", 0), "");
    const unsigned char b[] = {0x00, 0xff, 0x10, 0xa7};
    EXPECT_EQ(esadecimale(b, sizeof b), "00ff10a7");
    // The length is given explicitly because the data starts with a zero byte, which would
    // otherwise end the literal.
    EXPECT_EQ(da_esadecimale("00ff10a7"), std::string("\x00\xff\x10\xa7", 4));
    EXPECT_EQ(da_esadecimale("00FF"), std::string("\x00\xff", 2));
    for (const char* rotto : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(da_esadecimale(rotto)) << rotto;
}

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the path is returned.
std::string scrivi(const std::string& cartella, const std::string& nome, const std::string& dati) {
    const std::string p = cartella + "/" + nome;
    std::ofstream(p, std::ios::binary) << dati;
    return p;
}

// Opens the file read-only and hashes it through impronta_fd, reading blocco bytes at a time.
// Descrittore holds the descriptor.
std::string impronta_file(const std::string& percorso, Algoritmo a, size_t blocco) {
    Descrittore f(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(f.aperto()) << percorso;
    return impronta_fd(libcrypto(), a, f.fd(), blocco);
}

// Il risultato di OpenSSL in un colpo solo, per confronto.
std::string in_un_colpo(const std::string& dati, Algoritmo a) {
    // The reference digest comes from a single EVP_Digest call. n receives the real length: 16
    // bytes for md5, 32 for sha256.
    const Libcrypto& c = libcrypto();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    c.EVP_Digest(dati.data(), dati.size(), md, &n,
                 a == Algoritmo::md5 ? c.EVP_md5() : c.EVP_sha256(), nullptr);
    return esadecimale(md, n);
}

}  // namespace

// Vettori noti, e blocchi piccoli che tagliano i dati in punti scomodi.
TEST(Impronte, FileLettoABlocchi) {
    const std::string cartella = prove::cartella_temporanea("impronte");
    std::string lungo;
    // 5000 bytes: with blocks of 7 the last read is 2 bytes, with 4096 it is 904, and with 5000
    // one read fills the block exactly.
    for (int i = 0; i < 5000; ++i) lungo += static_cast<char>(i * 7 + (i >> 8));
    struct Caso {
        std::string dati;
        Algoritmo algoritmo;
        size_t blocco;
        std::string atteso;  // vuoto: quello di OpenSSL in un colpo solo
    } casi[] = {
        {"", Algoritmo::md5, 65536, "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", Algoritmo::sha256, 1,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {lungo, Algoritmo::md5, 7, ""},
        {lungo, Algoritmo::sha256, 4096, ""},
        {lungo, Algoritmo::sha256, 5000, ""},
    };
    int k = 0;
    for (const auto& c : casi) {
        // Each case gets its own file: f0, f1, and so on.
        const std::string p = scrivi(cartella, "f" + std::to_string(k++), c.dati);
        const std::string atteso = c.atteso.empty() ? in_un_colpo(c.dati, c.algoritmo) : c.atteso;
        EXPECT_EQ(impronta_file(p, c.algoritmo, c.blocco), atteso)
            << c.dati.size() << " byte a blocchi di " << c.blocco;
    }
}

// Reading a descriptor opened on a directory fails with EISDIR. impronta_fd must turn that into a
// system_error that carries the same code.
TEST(Impronte, LetturaFallitaSolleva) {
    const std::string cartella = prove::cartella_temporanea("impronte");
    Descrittore d(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d.aperto());
    try {
        impronta_fd(libcrypto(), Algoritmo::md5, d.fd(), 4096);
        // Reached only if no exception was thrown.
        ADD_FAILURE() << "una cartella non si legge come un file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}
