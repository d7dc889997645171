/*
 * Appends human-readable lines to the program's command log in the config folder. comando turns
 * one remote command into a timestamped line with a sudo marker, the exit code or "eccezione",
 * duration, optional note and the command text. It then adds the trimmed stderr as indented
 * "stderr:" lines, with every occurrence of the password replaced by "***". All writing goes
 * through scrivi, which creates the folder, rotates the file, and appends each line with one
 * O_APPEND write. Every entry point swallows exceptions.
 */
#include "remote/registro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/utf8.h"
#include "sessions/file_json.h"

namespace ormeggio::registro {

namespace {

constexpr std::string_view SPAZI_DATA =
    "                     ";  // 19 + 2: "stderr:" sotto il segno sudo

// Divide a ogni interruzione di riga, come fa chi legge un testo: \n, \r\n, \r,
// \v, \f, i separatori \x1c-\x1e, U+0085, U+2028 e U+2029.
std::vector<std::string_view> righe(std::string_view s) {
    std::vector<std::string_view> out;
    size_t inizio = 0, i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t lunghezza = 0;
        // A "\r\n" pair is consumed as a single break, so it never yields an empty line between
        // the two characters.
        if (c == '\r')
            lunghezza = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            lunghezza = 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            lunghezza = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9))
            lunghezza = 3;
        if (lunghezza) {
            out.push_back(s.substr(inizio, i - inizio));
            i += lunghezza;
            inizio = i;
        } else {
            ++i;
        }
    }
    // A trailing break leaves inizio at the end, so no empty last line is added: "a\r\nb\n" gives
    // "a" and "b".
    if (inizio < s.size()) out.push_back(s.substr(inizio));
    return out;
}

std::string durata(double secondi) {
    // Non-finite input is rejected here because llround on NaN or infinity has no defined result.
    if (!std::isfinite(secondi)) return "0.00s";
    long long centesimi = std::llround(secondi * 100.0);
    // The sign is printed separately because integer division drops it for small values: -0.5
    // gives -50 hundredths, printed as "-0.50s" rather than "0.50s".
    bool negativo = centesimi < 0;
    if (negativo) centesimi = -centesimi;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lld.%02llds", negativo ? "-" : "", centesimi / 100,
                  centesimi % 100);
    return buf;
}

void ruota_se_serve(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return;
    // Renaming over an existing ".1" replaces it, so at most one older file is kept.
    if (static_cast<std::uintmax_t>(st.st_size) > DIMENSIONE_MASSIMA_BYTE)
        ::rename(file.c_str(), (file + ".1").c_str());
}

}  // namespace

std::string FILE_REGISTRO() {
    return CARTELLA_CONFIG() + "/upload.log";
}

std::string _adesso() {
    std::time_t ora = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&ora, &tm);
    char buf[64];
    // strftime returns 0 when the text does not fit; the line then starts with an empty timestamp.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
    return buf;
}

std::string _senza_password(std::string_view testo, const std::optional<std::string>& password) {
    // An empty password must return early: find of an empty string matches at i and never
    // advances, so the loop would not end.
    if (!password || password->empty() || testo.empty()) return std::string(testo);
    std::string out;
    size_t i = 0;
    while (true) {
        size_t k = testo.find(*password, i);
        if (k == std::string_view::npos) break;
        out.append(testo.substr(i, k - i));
        out += "***";
        // Matches do not overlap; the scan resumes right after each replaced occurrence.
        i = k + password->size();
    }
    out.append(testo.substr(i));
    return out;
}

void scrivi(std::string_view riga) {
    try {
        // Il registro può essere il primo a scrivere nella cartella: nasce 0700 come
        // per gli altri file del programma.
        crea_cartella_config();
        std::string file = FILE_REGISTRO();
        ruota_se_serve(file);
        while (!riga.empty() && riga.back() == '\n') riga.remove_suffix(1);
        std::string testo(riga);
        testo += '\n';
        // Una sola write in append: righe di thread diversi non si mescolano.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // Un registro nato più largo (una versione vecchia, una umask diversa) si stringe.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
        const char* p = testo.data();
        size_t resto = testo.size();
        while (resto > 0) {
            ssize_t n = ::write(fd, p, resto);
            // A write interrupted by a signal is retried, and a short write continues from the
            // remaining bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            resto -= static_cast<size_t>(n);
        }
        ::close(fd);
    } catch (...) {
        // Il registro non fa mai fallire un'operazione: la riga va persa.
    }
}

void comando(std::string_view comando_eseguito, std::optional<int> codice,
             std::string_view errore_standard, bool con_sudo, std::optional<double> durata_secondi,
             const std::optional<std::string>& password, const std::optional<std::string>& nota) {
    try {
        std::string riga = _adesso();
        riga += "  ";
        riga += con_sudo ? "sudo" : "    ";
        riga += "  uscita=";
        // An absent code means the command ended in an exception rather than with an exit status.
        riga += codice ? std::to_string(*codice) : std::string("eccezione");
        if (durata_secondi) riga += "  " + durata(*durata_secondi);
        if (nota && !nota->empty()) riga += "  [" + _senza_password(*nota, password) + "]";
        riga += "  ";
        riga += _senza_password(comando_eseguito, password);
        scrivi(riga);

        std::string errori = _senza_password(senza_spazi(errore_standard), password);
        if (errori.empty()) return;
        // The limit is counted in UTF-8 characters, so truncation never splits a multibyte
        // character.
        if (caratteri_utf8(errori) > STDERR_MASSIMO_CARATTERI) {
            errori = std::string(primi_caratteri_utf8(errori, STDERR_MASSIMO_CARATTERI));
            errori += " \xE2\x80\xA6(troncato)";
        }
        for (std::string_view r : righe(errori)) {
            std::string linea(SPAZI_DATA);
            linea += "stderr: ";
            linea += r;
            scrivi(linea);
        }
    } catch (...) {
    }
}

void intestazione(std::string_view testo) {
    try {
        // The blank line visually separates each header from the entries before it.
        scrivi("");
        scrivi("===== " + _adesso() + "  " + std::string(testo));
    } catch (...) {
    }
}

}  // namespace ormeggio::registro
