#include "browser/cartella_modifiche.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/utf8.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

std::string errore_sistema(const std::string& cosa, int e) {
    return utf8_valido(cosa) + ": " + std::strerror(e);
}

bool e_cartella(const char* p) {
    struct stat st {};
    return p && *p && ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Una cartella rimasta che si può togliere: tenuta aperta (e bloccata) da chi la toglie.
Descrittore rimasta(const std::string& percorso) {
    struct stat st {};
    if (::lstat(percorso.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700)
        return Descrittore();
    Descrittore d(::open(percorso.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat aperta {};
    if (!d.aperto() || ::fstat(d.fd(), &aperta) != 0 || aperta.st_dev != st.st_dev ||
        aperta.st_ino != st.st_ino)
        return Descrittore();
    // Senza il segno: di una versione che non blocca, o appena nata e non ancora
    // bloccata. Non si sa se il suo processo c'è ancora: resta.
    struct stat segno {};
    if (::fstatat(d.fd(), SEGNO_BLOCCO_MODIFICHE, &segno, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(segno.st_mode))
        return Descrittore();
    if (::flock(d.fd(), LOCK_EX | LOCK_NB) != 0) return Descrittore();
    return d;
}

}  // namespace

std::string base_modifiche() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return e_cartella(run) ? run : "/tmp";
}

std::vector<std::string> basi_modifiche() {
    std::vector<std::string> r{base_modifiche()};
    if (r.front() != "/tmp") r.push_back("/tmp");
    return r;
}

std::string crea_cartella_modifiche(const std::string& base, Descrittore& blocco) {
    std::string modello = base + "/" + PREFISSO_MODIFICHE + "XXXXXX";
    if (!::mkdtemp(modello.data())) throw std::runtime_error(errore_sistema(modello, errno));
    // Bloccata prima che il segno ci sia: chi vede il segno trova già il blocco.
    Descrittore d(::open(modello.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = 0;
    if (!d.aperto() || ::flock(d.fd(), LOCK_EX) != 0) e = errno;
    if (!e) {
        Descrittore segno(::openat(d.fd(), SEGNO_BLOCCO_MODIFICHE,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!segno.aperto()) e = errno;
    }
    if (e) {
        std::error_code ec;
        fs::remove_all(modello, ec);
        throw std::runtime_error(errore_sistema(modello, e));
    }
    blocco = std::move(d);
    return modello;
}

std::vector<std::string> togli_modifiche_rimaste(const std::vector<std::string>& basi) {
    std::vector<std::string> tolte;
    for (const auto& base : basi) {
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), fine; !ec && it != fine; it.increment(ec)) {
            const std::string nome = it->path().filename();
            if (!nome.starts_with(PREFISSO_MODIFICHE)) continue;
            const std::string percorso = it->path();
            Descrittore d = rimasta(percorso);
            if (!d.aperto()) continue;
            // Nostra e in una cartella con lo sticky bit (o nostra): nessun altro
            // account la può scambiare sotto questo nome mentre la si toglie.
            std::error_code ec_tolta;
            fs::remove_all(percorso, ec_tolta);
            if (!ec_tolta) tolte.push_back(percorso);
        }
    }
    return tolte;
}

}  // namespace ormeggio
