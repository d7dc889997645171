/*
 * Computes an MD5 or SHA-256 digest by feeding a caller-supplied reader, block by block, into a
 * libcrypto digest context reached through the Libcrypto function table, then returns the digest
 * as hex. impronta_fd builds that reader over a POSIX descriptor and retries reads that a signal
 * interrupts.
 */
#include "base/impronte.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/esadecimale.h"

namespace ormeggio {

std::string impronta_a_blocchi(const Libcrypto& c, Algoritmo algoritmo,
                               const std::function<size_t(char*, size_t)>& leggi,
                               size_t misura_blocco) {
    const bool md5 = algoritmo == Algoritmo::md5;
    // The context is freed through the table's own EVP_MD_CTX_free on every exit, including when
    // leggi throws partway through.
    std::unique_ptr<EVP_MD_CTX, decltype(c.EVP_MD_CTX_free)> ctx(c.EVP_MD_CTX_new(),
                                                                 c.EVP_MD_CTX_free);
    if (!ctx || c.EVP_DigestInit_ex(ctx.get(), md5 ? c.EVP_md5() : c.EVP_sha256(), nullptr) != 1)
        throw std::runtime_error(md5 ? "MD5 non disponibile" : "SHA-256 non disponibile");
    std::unique_ptr<char[]> blocco(new char[misura_blocco]);
    // The loop ends at the first zero-byte read; a short read just feeds its n bytes.
    while (const size_t n = leggi(blocco.get(), misura_blocco))
        c.EVP_DigestUpdate(ctx.get(), blocco.get(), n);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int lunghezza = 0;
    c.EVP_DigestFinal_ex(ctx.get(), md, &lunghezza);
    return esadecimale(md, lunghezza);
}

std::string impronta_fd(const Libcrypto& c, Algoritmo algoritmo, int fd, size_t misura_blocco) {
    return impronta_a_blocchi(
        c, algoritmo,
        [fd](char* blocco, size_t misura) -> size_t {
            for (;;) {
                const ssize_t n = ::read(fd, blocco, misura);
                if (n >= 0) return static_cast<size_t>(n);
                // EINTR retries the same read; any other failure becomes std::system_error
                // carrying errno.
                if (errno != EINTR) throw std::system_error(errno, std::system_category());
            }
        },
        misura_blocco);
}

}  // namespace ormeggio
