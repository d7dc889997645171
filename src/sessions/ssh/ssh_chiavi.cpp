// Autenticazione con chiavi RSA firmate SHA-256 (rsa-sha2-256). libssh2 1.10 firma
// le chiavi RSA solo con SHA-1 (ssh-rsa), che i server OpenSSH recenti rifiutano:
// per le chiavi che OpenSSL sa leggere (PEM e PKCS#8, cifrate o no) firmiamo noi.
#include "sessions/ssh/ssh_chiavi.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sessions/ssh/ssh_interno.h"

namespace ormeggio::ssh {

namespace {

constexpr const char* ALGORITMO = "rsa-sha2-256";

void aggiungi_stringa(std::string& s, const void* dati, size_t n) {
    const unsigned char l[4] = {static_cast<unsigned char>(n >> 24),
                                static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    s.append(reinterpret_cast<const char*>(l), 4);
    s.append(static_cast<const char*>(dati), n);
}

bool aggiungi_mpint(std::string& s, const EVP_PKEY* k, const char* nome) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, nome, &bn)) return false;
    // BN_bn2mpi produce proprio il formato mpint di SSH (lunghezza e segno compresi).
    const int n = BN_bn2mpi(bn, nullptr);
    std::string buf(static_cast<size_t>(n), '\0');
    BN_bn2mpi(bn, reinterpret_cast<unsigned char*>(buf.data()));
    BN_free(bn);
    s += buf;
    return true;
}

int passphrase_da_dati(char* buf, int dimensione, int, void* dati) {
    // Mai una domanda sul terminale: senza passphrase la lettura fallisce e basta.
    const auto* frase = static_cast<const std::string*>(dati);
    if (!frase) return -1;
    const int n =
        static_cast<int>(std::min<size_t>(frase->size(), static_cast<size_t>(dimensione)));
    std::memcpy(buf, frase->data(), static_cast<size_t>(n));
    return n;
}

std::string errore_openssl() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

bool rsa_in_formato_openssh(const std::string& file) {
    std::ifstream in(file);
    std::string riga, corpo;
    bool dentro = false;
    while (std::getline(in, riga)) {
        if (riga.rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0) == 0) {
            dentro = true;
        } else if (riga.rfind("-----END", 0) == 0) {
            break;
        } else if (dentro) {
            corpo += riga;
        }
    }
    if (corpo.empty()) return false;
    std::string dati(corpo.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dati.data()),
                                  reinterpret_cast<const unsigned char*>(corpo.data()),
                                  static_cast<int>(corpo.size()));
    if (n <= 0) return false;
    dati.resize(static_cast<size_t>(n));
    // La parte pubblica, in chiaro anche nelle chiavi cifrate, comincia con il tipo.
    static const char tipo[] = "\0\0\0\x07ssh-rsa";
    return dati.find(std::string(tipo, sizeof tipo - 1)) != std::string::npos;
}

ChiaveRsaSha2::~ChiaveRsaSha2() {
    EVP_PKEY_free(_chiave);
}

std::unique_ptr<ChiaveRsaSha2> ChiaveRsaSha2::carica(const std::string& file,
                                                     const std::optional<std::string>& passphrase,
                                                     std::string* errore) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string testo = ss.str();
    // Solo i formati PEM di OpenSSL; il formato proprio di OpenSSH resta a libssh2.
    if (testo.find("-----BEGIN RSA PRIVATE KEY-----") == std::string::npos &&
        testo.find("-----BEGIN PRIVATE KEY-----") == std::string::npos &&
        testo.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string::npos)
        return nullptr;
    BIO* bio = BIO_new_mem_buf(testo.data(), static_cast<int>(testo.size()));
    if (!bio) return nullptr;
    const std::string vuota;
    EVP_PKEY* k =
        PEM_read_bio_PrivateKey(bio, nullptr, passphrase_da_dati,
                                const_cast<std::string*>(passphrase ? &*passphrase : &vuota));
    BIO_free(bio);
    if (!k) {
        *errore = "Cannot read the key file " + file + ": wrong passphrase or unreadable key (" +
                  errore_openssl() + ")";
        return std::unique_ptr<ChiaveRsaSha2>(new ChiaveRsaSha2(nullptr, {}));
    }
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        return nullptr;
    }
    std::string blob;
    aggiungi_stringa(blob, ALGORITMO, std::strlen(ALGORITMO));
    if (!aggiungi_mpint(blob, k, OSSL_PKEY_PARAM_RSA_E) ||
        !aggiungi_mpint(blob, k, OSSL_PKEY_PARAM_RSA_N)) {
        EVP_PKEY_free(k);
        return nullptr;
    }
    return std::unique_ptr<ChiaveRsaSha2>(new ChiaveRsaSha2(k, std::move(blob)));
}

int ChiaveRsaSha2::firma(LIBSSH2_SESSION*, unsigned char** firma, size_t* lunghezza,
                         const unsigned char* dati, size_t n, void** astratto) {
    auto* self = static_cast<ChiaveRsaSha2*>(*astratto);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return -1;
    size_t l = 0;
    int ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, self->_chiave) == 1 &&
             EVP_DigestSign(ctx, nullptr, &l, dati, n) == 1;
    // La firma la libera libssh2, con l'allocatore della sessione.
    unsigned char* buf = ok ? static_cast<unsigned char*>(alloca_libssh2(l, astratto)) : nullptr;
    ok = buf && EVP_DigestSign(ctx, buf, &l, dati, n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        libera_libssh2(buf, astratto);
        return -1;
    }
    *firma = buf;
    *lunghezza = l;
    return 0;
}

}  // namespace ormeggio::ssh
