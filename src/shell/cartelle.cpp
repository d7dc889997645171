/*
 * Finds the private library directory and the help file from the executable's directory. A build
 * tree keeps both beside the binary; an installed layout resolves them under the prefix, using
 * relative directories fixed at compile time. cartella_eseguibile reads the binary's own directory
 * through /proc.
 */
#include "shell/cartelle.h"

#include <unistd.h>

#include <filesystem>

namespace ormeggio {

const char* const CARTELLA_LIBRERIE_INSTALLATE = ORMEGGIO_LIBRERIE;
const char* const CARTELLA_DOCUMENTI_INSTALLATI = ORMEGGIO_DOCUMENTI;

CartelleProgramma cartelle_programma(const std::string& cartella_eseguibile) {
    namespace fs = std::filesystem;
    // Normalization collapses . and .. segments, for example /opt/x/../bin becomes /opt/bin.
    const fs::path qui = fs::path(cartella_eseguibile).lexically_normal();
    std::error_code ec;
    // A stat error sets ec and counts as not existing, so an unreadable bin directory is treated
    // as installed.
    const bool installato =
        qui.has_parent_path() && qui.filename() == "bin" && !fs::exists(qui / "libormeggio.so", ec);
    if (!installato) return {qui.string(), (qui / "README.md").string()};
    const fs::path prefisso = qui.parent_path();
    return {(prefisso / CARTELLA_LIBRERIE_INSTALLATE).string(),
            (prefisso / CARTELLA_DOCUMENTI_INSTALLATI / "README.md").string()};
}

std::string cartella_eseguibile() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, size_t(n));
    // Keeps everything before the last slash: /usr/bin/ormeggio gives /usr/bin.
    return p.substr(0, p.rfind('/'));
}

}  // namespace ormeggio
