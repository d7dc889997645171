/*
 * Copies an open file's contents into another, both from offset 0. It tries copy_file_range first
 * and otherwise uses a 1 MiB pread/pwrite loop. rimetti_contenuto adds truncation to the source
 * size and an fsync.
 */
#include "browser/contenuto_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace ormeggio {

std::string errore_sistema(const std::string& percorso, int codice) {
    return utf8_valido(percorso) + ": " + std::strerror(codice);
}

int copia_contenuto(int da, int a) {
    off_t in = 0, out = 0;
    for (;;) {
        // Explicit offsets leave both descriptors' file positions unchanged.
        ssize_t n = ::copy_file_range(da, &in, a, &out, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors mean the kernel copy is unavailable here. The fallback resumes from the
        // offsets already reached.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::pread(da, buf.data(), buf.size(), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t scritti = 0; scritti < n;) {
            ssize_t w = ::pwrite(a, buf.data() + scritti, static_cast<size_t>(n - scritti), out);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            scritti += w;
            out += w;
        }
        in += n;
    }
}

int rimetti_contenuto(int da, int a) {
    struct stat st {};
    if (::fstat(da, &st) != 0) return errno;
    if (int codice = copia_contenuto(da, a)) return codice;
    // copia_contenuto never shortens the target, so the leftover tail is cut here.
    if (::ftruncate(a, st.st_size) != 0) return errno;
    if (::fsync(a) != 0) return errno;
    return 0;
}

}  // namespace ormeggio
