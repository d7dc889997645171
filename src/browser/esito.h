#pragma once
// L'esito di un file caricato: uno per file, raggruppati per stato alla fine.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/remoto.h"  // Attributi

namespace ormeggio {

struct Esito {
    std::string percorso;  // remoto; locale per un elemento selezionato fallito per intero
    // "sovrascritto", "nuovo", "escluso", "errore"; per un lavoro fermato a metà
    // "annullato" (partito, non collocato), "non iniziato" (destinazione non toccata),
    // "esito sconosciuto" (la connessione è caduta mentre l'agente lo collocava);
    // rifacendo un lavoro interrotto "già al posto" (uguale sul server, non ripartito).
    std::string stato;
    bool nuovo = false;
    std::optional<Attributi> attributi;
    std::optional<std::string> errore;
    bool operator==(const Esito&) const = default;
};

// Stato -> esiti, sempre con tutte le chiavi in quest'ordine.
using PerStato = std::vector<std::pair<std::string, std::vector<Esito>>>;

inline PerStato per_stato(const std::vector<Esito>& esiti) {
    PerStato r = {{"sovrascritto", {}},     {"nuovo", {}},        {"escluso", {}},
                  {"errore", {}},           {"annullato", {}},    {"non iniziato", {}},
                  {"esito sconosciuto", {}}, {"già al posto", {}}};
    for (const auto& e : esiti) {
        auto* gruppo = &r[3].second;  // senza stato: un errore
        for (auto& [stato, lista] : r)
            if (stato == e.stato) gruppo = &lista;
        gruppo->push_back(e);
    }
    return r;
}

}  // namespace ormeggio
