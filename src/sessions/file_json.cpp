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
    std::string testo = testo_json(valore);
    std::ofstream f(percorso, std::ios::binary | std::ios::trunc);
    if (!f) throw std::system_error(errno, std::generic_category(), "scrittura di " + percorso);
    f << testo;
    f.flush();
    if (!f) throw std::system_error(errno, std::generic_category(), "scrittura di " + percorso);
}

void crea_cartella_config() {
    const std::filesystem::path cartella = CARTELLA_CONFIG();
    std::error_code ec;
    if (std::filesystem::is_directory(cartella, ec)) return;
    std::filesystem::create_directories(cartella.parent_path());
    if (::mkdir(cartella.c_str(), 0700) != 0 && errno != EEXIST)
        errore("creazione di", cartella.string());
}

// Il file nuovo nasce 0600 accanto al vecchio e lo sostituisce con rename:
// un disco pieno o un'interruzione lasciano intatto il contenuto di prima.
void scrivi_privato(const std::string& percorso, const std::string& testo) {
    std::string temporaneo = percorso + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_temporanei.fetch_add(1));
    int fd =
        ::open(temporaneo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) errore("creazione di", temporaneo);
    try {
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
    if (::chmod(percorso.c_str(), 0600) != 0) errore("permessi di", percorso);
}

}  // namespace ormeggio
