#include "sessions/file_json.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ormeggio {

namespace {

[[noreturn]] void errore(const std::string& cosa, const std::string& percorso) {
    throw std::system_error(errno, std::generic_category(), cosa + " " + percorso);
}

void scrivi_tutto(int fd, const std::string& testo, const std::string& percorso) {
    const char* p = testo.data();
    size_t resto = testo.size();
    while (resto > 0) {
        ssize_t n = ::write(fd, p, resto);
        if (n < 0) {
            if (errno == EINTR) continue;
            errore("scrittura di", percorso);
        }
        p += n;
        resto -= static_cast<size_t>(n);
    }
}

std::atomic<unsigned> g_temporanei{0};

}  // namespace

std::string cartella_home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
    return "/";
}

std::string CARTELLA_CONFIG() { return cartella_home() + "/.config/approdo"; }

std::optional<Json> leggi_json(const std::string& percorso) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(percorso, ec)) return std::nullopt;
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    Json j = Json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::string testo_json(const Json& valore) {
    return valore.dump(2, ' ', false, Json::error_handler_t::replace);
}

void scrivi_json(const std::string& percorso, const Json& valore) {
    crea_cartella_config();
    scrivi_privato(percorso, testo_json(valore));
}

void crea_cartella_config() {
    const std::filesystem::path cartella = CARTELLA_CONFIG();
    struct stat st {};
    if (::stat(cartella.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Una cartella nata 0755 (da una versione vecchia, o da un altro programma):
        // anche i nomi dei file dicono qualcosa dei siti, e si stringe.
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
            ::chmod(cartella.c_str(), 0700) != 0)
            errore("permessi di", cartella.string());
        return;
    }
    std::filesystem::create_directories(cartella.parent_path());
    if (::mkdir(cartella.c_str(), 0700) != 0 && errno != EEXIST)
        errore("creazione di", cartella.string());
}

// Il file nuovo nasce 0600 accanto al vecchio, con un nome che non c'era
// (O_EXCL: mai dentro un file o un collegamento trovato lì), e lo sostituisce con
// rename: un disco pieno o un'interruzione a metà lasciano intatto il contenuto
// di prima.
void scrivi_privato(const std::string& percorso, const std::string& testo) {
    std::string temporaneo;
    int fd = -1;
    for (int prova = 0; fd < 0; ++prova) {
        temporaneo = percorso + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_temporanei.fetch_add(1));
        fd = ::open(temporaneo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Un temporaneo rimasto da un'esecuzione caduta con lo stesso pid: il prossimo nome.
        if (fd < 0 && (errno != EEXIST || prova >= 100)) errore("creazione di", temporaneo);
    }
    try {
        // Anche con una umask che toglierebbe la scrittura al proprietario.
        if (::fchmod(fd, 0600) != 0) errore("permessi di", temporaneo);
        scrivi_tutto(fd, testo, temporaneo);
        if (::fsync(fd) != 0) errore("scrittura di", temporaneo);
        if (::close(fd) != 0) {
            fd = -1;
            errore("scrittura di", temporaneo);
        }
        fd = -1;
        if (::rename(temporaneo.c_str(), percorso.c_str()) != 0)
            errore("sostituzione di", percorso);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporaneo.c_str());
        throw;
    }
    // La rinomina sul disco: dopo un'interruzione di corrente c'è il file nuovo o il vecchio.
    const std::string cartella = std::filesystem::path(percorso).parent_path().string();
    const int d =
        ::open(cartella.empty() ? "." : cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

}  // namespace ormeggio
