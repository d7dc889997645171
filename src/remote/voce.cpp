/*
 * Turns raw listing data into Voce rows. voci_da_find cuts find -printf output into NUL-terminated
 * records of nine tab-separated fields. Records whose names are unusable, or whose device or inode
 * field is bad, are dropped and counted in scartate; the rest are filled through small helpers for
 * the mode, the time and the type. modo_ottale, ora_locale and tipo_da_modo are also there for the
 * SFTP listing, so both sources produce the same strings and TipoVoce values.
 */
#include "remote/voce.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/percorsi.h"
#include "base/utf8.h"

namespace ormeggio {

std::string modo_ottale(uint32_t modo) {
    // Keeps only the permission, setuid, setgid and sticky bits. For example, 040755 becomes 0755,
    // which prints as "755", and 04755 stays above 0777 and prints as "4755".
    modo &= 07777;
    char buf[8];
    std::snprintf(buf, sizeof buf, modo > 0777 ? "%04o" : "%03o", static_cast<unsigned>(modo));
    return buf;
}

std::string ora_locale(double secondi) {
    if (!std::isfinite(secondi)) return "";
    double intero = std::floor(secondi);
    // Oltre l'anno 9999 (o prima dell'anno 1) non c'è una data da mostrare.
    if (intero < -62135596800.0 || intero > 253402300799.0) return "";
    // The range test before this cast keeps the double inside what time_t can hold.
    std::time_t t = static_cast<std::time_t>(intero);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return "";
    // A bound second that is still in range in UTC can move into year 0 or year 10000 once the
    // local offset is applied, so the year is checked again here.
    if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return "";
    char buf[32];
    // The format needs 16 characters plus the NUL. strftime returns 0 only if the buffer is too
    // small, and that case gives an empty string.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "";
    return buf;
}

TipoVoce tipo_da_find(char y) {
    switch (y) {
        case 'd': return TipoVoce::cartella;
        case 'f': return TipoVoce::file;
        case 'l': return TipoVoce::collegamento;
        default: return TipoVoce::altro;
    }
}

TipoVoce tipo_da_modo(uint32_t modo) {
    // Masks the file-type bits of st_mode. The three cases are the POSIX directory, regular file
    // and symbolic link values; anything else, such as a socket or a device, is altro.
    switch (modo & 0170000) {
        case 0040000: return TipoVoce::cartella;
        case 0100000: return TipoVoce::file;
        case 0120000: return TipoVoce::collegamento;
        default: return TipoVoce::altro;
    }
}

namespace {

bool solo_cifre(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string modo_da_find(std::string_view campo) {
    // Digits 8 or 9 make from_chars stop early, and too many digits give out_of_range. Either way
    // the test fails and the raw text is shown, so "0789" stays "0789".
    if (solo_cifre(campo)) {
        uint32_t valore = 0;
        auto [fine, ec] = std::from_chars(campo.data(), campo.data() + campo.size(), valore, 8);
        if (ec == std::errc() && fine == campo.data() + campo.size()) return modo_ottale(valore);
    }
    return utf8_valido(campo);
}

bool numero(std::string_view campo, uint64_t& n) {
    auto [fine, ec] = std::from_chars(campo.data(), campo.data() + campo.size(), n);
    return !campo.empty() && ec == std::errc() && fine == campo.data() + campo.size();
}

std::string ora_da_find(std::string_view campo) {
    double valore = 0;
    // Reads a fractional seconds count such as "1700000000.5"; any text left over after the number
    // gives an empty date.
    auto [fine, ec] = std::from_chars(campo.data(), campo.data() + campo.size(), valore);
    if (campo.empty() || ec != std::errc() || fine != campo.data() + campo.size()) return "";
    return ora_locale(valore);
}

}  // namespace

VociElencate voci_da_find(std::string_view uscita, bool relativi) {
    VociElencate voci;
    size_t inizio = 0;
    while (inizio < uscita.size()) {
        size_t fine = uscita.find('\0', inizio);
        // A last record with no closing NUL is still read. Two NULs in a row produce an empty
        // record, which the next check skips.
        if (fine == std::string_view::npos) fine = uscita.size();
        std::string_view record = uscita.substr(inizio, fine - inizio);
        inizio = fine + 1;

        if (record.empty()) continue;
        std::string_view campi[9];
        size_t n = 0, da = 0;
        bool troppi = false;
        // Takes at most nine fields. With exactly nine, the ninth has no tab after it and the loop
        // ends with n == 9. If a tenth piece follows, the next pass finds n == 9 before storing
        // anything and sets troppi.
        while (true) {
            size_t tab = record.find('\t', da);
            if (n == 9) {
                troppi = true;
                break;
            }
            campi[n++] = record.substr(da, tab == std::string_view::npos ? tab : tab - da);
            if (tab == std::string_view::npos) break;
            da = tab + 1;
        }
        uint64_t dispositivo = 0, inode = 0;
        // Un server che mente non porta un "../.bashrc" nella cartella di chi scarica.
        if (troppi || n != 9 || campi[0].find('\n') != std::string_view::npos ||
            !(relativi ? relativo_valido(campi[0]) : nome_di_voce_valido(campi[0])) ||
            !numero(campi[7], dispositivo) || !numero(campi[8], inode) || inode == 0) {
            ++voci.scartate;
            continue;
        }

        Voce v;
        v.nome_grezzo = std::string(campi[0]);
        v.nome = utf8_valido(campi[0]);
        // "d", o con %y%Y "dd"; "ld" è un collegamento a una cartella.
        v.collegamento = campi[1].size() == 2 && campi[1][0] == 'l';
        v.e_cartella = campi[1] == "d" || campi[1] == "dd" || campi[1] == "ld";
        v.modo = modo_da_find(campi[2]);
        v.proprietario = utf8_valido(campi[3]) + ":" + utf8_valido(campi[4]);
        // The size text is kept exactly as find printed it.
        v.dimensione = v.e_cartella ? "" : utf8_valido(campi[5]);
        v.modificato = ora_da_find(campi[6]);
        // Set only when the date could be formatted. from_chars into an integer stops at the '.',
        // so "1700000000.5" stores 1700000000; the ignored result leaves secondi at 0 on failure.
        if (!v.modificato.empty())
            std::from_chars(campi[6].data(), campi[6].data() + campi[6].size(), v.secondi);
        v.dispositivo = dispositivo;
        v.inode = inode;
        // Only the first letter of %y counts, so "ld" gives collegamento. An empty field is mapped
        // through '?' to altro.
        v.tipo = tipo_da_find(campi[1].empty() ? '?' : campi[1][0]);
        voci.push_back(std::move(v));
    }
    return voci;
}

}  // namespace ormeggio
