#pragma once
// L'esito di un file caricato: uno per file, raggruppati per stato alla fine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/remoto.h"  // Attributi

namespace ormeggio {

struct Esito {
    std::string percorso;  // remoto; locale per un elemento selezionato fallito per intero
    // "sovrascritto", "nuovo", "escluso", "errore", "cambiato" (non più quello visto
    // dall'analisi: non sostituito); per un lavoro fermato a metà "annullato" (partito,
    // non collocato), "non iniziato" (destinazione non toccata), "esito sconosciuto"
    // (la connessione è caduta mentre l'agente lo collocava); rifacendo un lavoro
    // interrotto "già al posto" (uguale sul server, non ripartito).
    std::string stato;
    bool nuovo = false;
    std::optional<Attributi> attributi;
    std::optional<std::string> errore;
    bool operator==(const Esito&) const = default;
};

// Ciò che chi trasferisce ha visto al posto della destinazione (nell'analisi o
// nell'elenco): il file si sostituisce solo se è ancora così. assente: solo se lì
// non c'è niente. Altrimenti un file regolare di quella dimensione e modifica (in
// secondi dall'epoca) e, se data, di quell'impronta (SHA-256 in 64 cifre o MD5 in
// 32, minuscole).
struct Atteso {
    bool assente = false;
    uint64_t dimensione = 0;
    int64_t modificato = 0;
    std::string impronta;
    bool operator==(const Atteso&) const = default;
};

// Stato -> esiti, sempre con tutte le chiavi in quest'ordine. "cambiato": il
// file sul server (o in locale, scaricando) non era più quello che l'analisi o
// l'elenco avevano visto, e non si è sostituito.
using PerStato = std::vector<std::pair<std::string, std::vector<Esito>>>;

inline PerStato per_stato(const std::vector<Esito>& esiti) {
    PerStato r = {{"sovrascritto", {}},      {"nuovo", {}},        {"escluso", {}},
                  {"errore", {}},            {"cambiato", {}},     {"annullato", {}},
                  {"non iniziato", {}},      {"esito sconosciuto", {}}, {"già al posto", {}}};
    for (const auto& e : esiti) {
        auto* gruppo = &r[3].second;  // senza stato: un errore
        for (auto& [stato, lista] : r)
            if (stato == e.stato) gruppo = &lista;
        gruppo->push_back(e);
    }
    return r;
}

}  // namespace ormeggio
