/*
 * Parses a tar archive held in memory one 512-byte header at a time. Each header must pass its
 * checksum, and its size field says how many data bytes follow; the read position then jumps to
 * the next 512-byte boundary. A GNU 'L' entry only stores a long name, which is carried over to
 * the next entry, while pax and GNU link-name headers make the whole archive rejected. Entry
 * contents are views into the caller's buffer, so that buffer must outlive the result.
 */
#include "remote/archivio_tar.h"

#include <cstdint>
#include <cstring>

namespace ormeggio {

namespace {

constexpr size_t BLOCCO = 512;

// Cuts a fixed-width header field at its first NUL; a field that fills its whole width with no NUL
// comes back whole.
std::string_view campo_testo(std::string_view h, size_t da, size_t lunghezza) {
    std::string_view c = h.substr(da, lunghezza);
    return c.substr(0, c.find('\0'));
}

// Ottale con spazi e NUL intorno, o base 256 (primo byte con il bit alto) per le
// misure oltre 8 GiB.
std::optional<uint64_t> numero(std::string_view c) {
    // Base-256 form: the high bit of the first byte is dropped and each further byte is shifted
    // in; refusing when the top eight bits are already set means a value wider than 64 bits gives
    // nullopt instead of losing bits.
    if (!c.empty() && (static_cast<unsigned char>(c[0]) & 0x80)) {
        uint64_t v = static_cast<unsigned char>(c[0]) & 0x7f;
        for (size_t i = 1; i < c.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(c[i]);
        }
        return v;
    }
    size_t i = 0;
    while (i < c.size() && c[i] == ' ') ++i;
    uint64_t v = 0;
    bool cifre = false;
    for (; i < c.size() && c[i] >= '0' && c[i] <= '7'; ++i) {
        // Refusing once any of the top four bits is set keeps v * 8 within 64 bits; for
        // "0000644\0" the digits give 420 and the trailing NUL is accepted.
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(c[i] - '0');
        cifre = true;
    }
    // After the digits only spaces and NULs may follow, and a field with no octal digit at all is
    // rejected.
    for (; i < c.size(); ++i)
        if (c[i] != ' ' && c[i] != '\0') return std::nullopt;
    if (!cifre) return std::nullopt;
    return v;
}

bool somma_giusta(std::string_view h) {
    auto attesa = numero(h.substr(148, 8));
    if (!attesa) return false;
    uint64_t somma = 0;
    // The checksum is the plain byte sum of the whole header, with its own 8-byte field at offset
    // 148 counted as eight spaces.
    for (size_t i = 0; i < BLOCCO; ++i)
        somma += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return somma == *attesa;
}

bool tutto_zero(std::string_view h) {
    for (char c : h)
        if (c != '\0') return false;
    return true;
}

}  // namespace

std::optional<std::vector<VoceTar>> leggi_tar(std::string_view a) {
    std::vector<VoceTar> voci;
    std::optional<std::string> nome_lungo;
    for (size_t pos = 0;;) {
        if (a.size() - pos < BLOCCO) return std::nullopt;
        const std::string_view h = a.substr(pos, BLOCCO);
        // The first all-zero block ends the archive and returns what was read; running out of
        // buffer before one is treated as truncation.
        if (tutto_zero(h)) return voci;
        if (!somma_giusta(h)) return std::nullopt;
        auto misura = numero(h.substr(124, 12));
        if (!misura) return std::nullopt;
        pos += BLOCCO;
        // The data must be present before it is used: a size of 1000 needs 1000 bytes here, then
        // pos moves on by 1024 and the padding must fit as well.
        if (*misura > a.size() - pos) return std::nullopt;
        const std::string_view dati = a.substr(pos, *misura);
        pos += (*misura + BLOCCO - 1) / BLOCCO * BLOCCO;
        if (pos > a.size()) return std::nullopt;

        const char tipo = h[156];
        if (tipo == 'L') {
            // Kept until the next real entry, which takes this name in place of the one in its own
            // header.
            nome_lungo = std::string(dati.substr(0, dati.find('\0')));
            continue;
        }
        // Intestazioni estese e nomi lunghi di collegamenti: non servono qui, e
        // ignorarle darebbe nomi sbagliati.
        if (tipo == 'x' || tipo == 'g' || tipo == 'K') return std::nullopt;

        VoceTar v;
        v.tipo = tipo;
        auto modo = numero(h.substr(100, 8));
        if (!modo) return std::nullopt;
        // Only the permission bits are kept, including setuid, setgid and sticky.
        v.modo = static_cast<unsigned>(*modo & 07777);
        if (nome_lungo) {
            v.nome = std::move(*nome_lungo);
            nome_lungo.reset();
        } else {
            v.nome = std::string(campo_testo(h, 0, 100));
            // ustar ("ustar\0" + "00") divide i nomi lunghi: il prefisso viene prima.
            if (h.substr(257, 8) == std::string_view("ustar\0"
                                                     "00",
                                                     8)) {
                const std::string_view prefisso = campo_testo(h, 345, 155);
                if (!prefisso.empty()) v.nome = std::string(prefisso) + "/" + v.nome;
            }
        }
        // Only regular-file types get content, and it points into a rather than copying it.
        if (v.e_file()) v.contenuto = dati;
        voci.push_back(std::move(v));
    }
}

}  // namespace ormeggio
