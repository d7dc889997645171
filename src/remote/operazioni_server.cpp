/*
 * Converts between each Passo and its name on the wire, and between an Identita and its text form
 * "<device>:<inode>:<type>", or ":<type>" when the inode is not known. Both name lookups scan the
 * single NOMI table, so each enumerator's name is written in one place only. testo_per_utente
 * passes the agent's text through testo_agente unchanged.
 */
#include "remote/operazioni_server.h"

#include <array>
#include <charconv>

#include "remote/agente.h"

namespace ormeggio {

namespace {

struct NomePasso {
    Passo passo;
    std::string_view nome;
};

// Every enumerator needs a row here. An enumerator without a row comes back as "sconosciuto" from
// nome_passo, and passo_da_nome never returns it.
constexpr std::array NOMI{
    NomePasso{Passo::sconosciuto, "sconosciuto"}, NomePasso{Passo::ok, "ok"},
    NomePasso{Passo::errore, "errore"},           NomePasso{Passo::cambiato, "cambiato"},
    NomePasso{Passo::non_tenuto, "non_tenuto"},   NomePasso{Passo::conserva, "conserva"},
    NomePasso{Passo::cartella, "cartella"},       NomePasso{Passo::copia, "copia"},
    NomePasso{Passo::attributi, "attributi"},     NomePasso{Passo::sostituzione, "sostituzione"},
    NomePasso{Passo::impronta, "impronta"},       NomePasso{Passo::assente, "assente"},
    NomePasso{Passo::esiste, "esiste"},           NomePasso{Passo::non_cartella, "non_cartella"},
    NomePasso{Passo::creata, "creata"},           NomePasso{Passo::lavoro, "lavoro"},
    NomePasso{Passo::tolto, "tolto"},             NomePasso{Passo::tolta, "tolta"},
    NomePasso{Passo::ripristinato, "ripristinato"}, NomePasso{Passo::dati, "dati"},
    NomePasso{Passo::copiato, "copiato"},         NomePasso{Passo::collegamento, "collegamento"},
    NomePasso{Passo::saltato, "saltato"},         NomePasso{Passo::avanzamento, "avanzamento"},
};

// Accepts only a string that is entirely decimal digits and fits in uint64_t. Empty text, trailing
// text such as "12a", or overflow all return false.
bool numero(std::string_view s, uint64_t& n) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string_view nome_passo(Passo p) {
    for (const auto& n : NOMI)
        if (n.passo == p) return n.nome;
    return "sconosciuto";
}

Passo passo_da_nome(std::string_view nome) {
    for (const auto& n : NOMI)
        if (n.nome == nome) return n.passo;
    return Passo::sconosciuto;
}

std::string testo_per_utente(std::string_view testo) { return testo_agente(testo); }

// The enum's underlying char is the type letter. An inode of 0 gives ":f" whatever the device
// holds.
std::string Identita::testo() const {
    const std::string t(1, static_cast<char>(tipo));
    if (!nota()) return ":" + t;
    return std::to_string(dispositivo) + ":" + std::to_string(inode) + ":" + t;
}

// The type letter must be the single last character. So ":d" gives an unknown directory and
// "8:1234:f" gives device 8, inode 1234, a file. "5:f" (one colon before the letter when b is not
// 0) and inode 0 are rejected, because 0 may only appear in the ":<tipo>" form.
std::optional<Identita> Identita::da_testo(std::string_view s) {
    const size_t b = s.rfind(':');
    if (b == std::string_view::npos || b + 2 != s.size()) return std::nullopt;
    Identita id;
    switch (s[b + 1]) {
        case 'd': id.tipo = TipoVoce::cartella; break;
        case 'f': id.tipo = TipoVoce::file; break;
        case 'l': id.tipo = TipoVoce::collegamento; break;
        case 'o': id.tipo = TipoVoce::altro; break;
        default: return std::nullopt;
    }
    if (b == 0) return id;
    const size_t a = s.find(':');
    if (a == b || !numero(s.substr(0, a), id.dispositivo) ||
        !numero(s.substr(a + 1, b - a - 1), id.inode) || id.inode == 0)
        return std::nullopt;
    return id;
}

}  // namespace ormeggio
