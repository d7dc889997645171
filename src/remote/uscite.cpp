/*
 * Turns the trimmed output of two server commands into values: stat text is split at exactly two
 * '|' into owner, group and mode, and sha256sum text is cut to its first word. Each function
 * returns nullopt instead of a partial result.
 */
#include "remote/uscite.h"

#include "base/utf8.h"

namespace ormeggio {

std::optional<Attributi> attributi_da_stat(std::string_view uscita) {
    const std::string_view testo = senza_spazi(uscita);
    const size_t a = testo.find('|');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = testo.find('|', a + 1);
    // A third '|' means a fourth field, as in "root|root|644|x". The whole output is refused
    // rather than letting the extra text join the mode.
    if (b == std::string_view::npos || testo.find('|', b + 1) != std::string_view::npos)
        return std::nullopt;
    Attributi attributi{std::string(testo.substr(0, a)),
                        std::string(testo.substr(a + 1, b - a - 1)),
                        std::string(testo.substr(b + 1))};
    if (attributi.proprietario.empty() || attributi.gruppo.empty() || attributi.modo.empty())
        return std::nullopt;
    return attributi;
}

std::optional<std::string> impronta_da_sha256sum(std::string_view uscita) {
    const std::string_view testo = senza_spazi(uscita);
    std::string_view primo = testo.substr(0, testo.find(' '));
    // A 65-character first word that starts with a backslash is the escaped-name form. Dropping
    // the backslash leaves the 64 digits.
    if (primo.size() == 65 && primo.front() == '\\') primo.remove_prefix(1);
    if (primo.size() != 64) return std::nullopt;
    return std::string(primo);
}

}  // namespace ormeggio
