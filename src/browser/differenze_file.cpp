/*
 * Builds the text diff shown when a local file is compared with its server counterpart. The local
 * side is read through one descriptor, and the remote side through a `head` command run on the
 * Remoto. A side flagged as absent counts as empty text. Any failure (unreadable, not a regular
 * file, over MASSIMO_TESTO_DIFFERENZE, or not text) returns a DifferenzeFile with only `motivo`
 * set. Otherwise both texts go to differenze_testo, with "/dev/null" as the label of a missing
 * side.
 */
#include "browser/differenze_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "compare/diff_testo.h"

namespace ormeggio {

namespace {

// Il contenuto di un file locale regolare non più grande del massimo, o il motivo.
std::optional<std::string> leggi_locale(const std::string& percorso, std::string& motivo) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then rejects the FIFO as not
    // regular.
    Descrittore f(::open(percorso.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f.aperto() || ::fstat(f.fd(), &st) != 0) {
        motivo = utf8_valido(percorso) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        motivo = utf8_valido(percorso) + ": " + t("non è un file regolare");
        return std::nullopt;
    }
    // The size comes from fstat on the same descriptor that is read, so the file checked is the
    // file read.
    if (static_cast<uint64_t>(st.st_size) > MASSIMO_TESTO_DIFFERENZE) {
        motivo = t("{percorso} è più grande di 1 MiB", {{"percorso", utf8_valido(percorso)}});
        return std::nullopt;
    }
    // The buffer is sized from fstat. If the file shrinks meanwhile, the read stops at end of file
    // and the resize trims the unused tail. Bytes added after the fstat are not read.
    std::string s(static_cast<size_t>(st.st_size), '\0');
    size_t letti = 0;
    while (letti < s.size()) {
        const ssize_t n = ::read(f.fd(), s.data() + letti, s.size() - letti);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            motivo = utf8_valido(percorso) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        letti += static_cast<size_t>(n);
    }
    s.resize(letti);
    return s;
}

}  // namespace

DifferenzeFile differenze_file(Remoto& r, const std::string& locale, const std::string& remoto,
                               bool c_e_locale, bool c_e_remoto) {
    DifferenzeFile d;
    std::string testo_locale, testo_remoto;
    if (c_e_locale) {
        auto s = leggi_locale(locale, d.motivo);
        if (!s) return d;
        testo_locale = std::move(*s);
    }
    if (c_e_remoto) {
        // Un byte oltre il massimo dice che il file è troppo grande senza leggerlo tutto.
        auto risultato = r._esegui_grezzo("head -c " + std::to_string(MASSIMO_TESTO_DIFFERENZE + 1) +
                                              " -- " + q(remoto),
                                          true, 0, std::string("differenze"),
                                          MASSIMO_TESTO_DIFFERENZE + 65536);
        if (risultato.errore) {
            d.motivo = utf8_valido(remoto) + ": " + *risultato.errore;
            return d;
        }
        if (risultato.uscita.size() > MASSIMO_TESTO_DIFFERENZE) {
            d.motivo = t("{percorso} è più grande di 1 MiB", {{"percorso", utf8_valido(remoto)}});
            return d;
        }
        testo_remoto = std::move(risultato.uscita);
    }
    // Checked after both reads, so a binary file on either side stops the diff.
    if (!e_testo(testo_locale) || !e_testo(testo_remoto)) {
        d.motivo = t("non è un file di testo: differenze non mostrate");
        return d;
    }
    d.testo = differenze_testo(testo_locale, testo_remoto,
                               c_e_locale ? utf8_valido(locale) : std::string("/dev/null"),
                               c_e_remoto ? utf8_valido(remoto) : std::string("/dev/null"));
    return d;
}

}  // namespace ormeggio
