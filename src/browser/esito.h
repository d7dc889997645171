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
    std::string stato;     // "sovrascritto", "nuovo", "escluso", "errore"
    bool nuovo = false;
    std::optional<Attributi> attributi;
    std::optional<std::string> errore;
    bool operator==(const Esito&) const = default;
};

// Stato -> esiti, sempre con le quattro chiavi in quest'ordine.
using PerStato = std::vector<std::pair<std::string, std::vector<Esito>>>;

inline PerStato per_stato(const std::vector<Esito>& esiti) {
    PerStato r = {{"sovrascritto", {}}, {"nuovo", {}}, {"escluso", {}}, {"errore", {}}};
    for (const auto& e : esiti) {
        auto* gruppo = &r.back().second;  // senza stato: un errore
        for (auto& [stato, lista] : r)
            if (stato == e.stato) gruppo = &lista;
        gruppo->push_back(e);
    }
    return r;
}

}  // namespace ormeggio
