#pragma once
// Tornare indietro da un caricamento. Ogni voce che un caricamento sostituisce
// resta sul server in un lavoro (una cartella 700 di chi esegue l'agente, fuori
// dal sito: con sudo /var/lib/ormeggio/versioni/<uid>, senza ~/.ormeggio-versioni),
// con un collegamento fisso e non una copia; annullare la rimette al suo posto
// con una rinomina atomica (è la stessa voce: contenuto, proprietario, gruppo e
// modo di prima), toglie i file e poi le cartelle vuote che il lavoro ha creato,
// e lascia stare un file cambiato dopo il caricamento. Tutto attraverso l'agente,
// da un thread di lavoro; nessun widget.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio::annullamento {

inline constexpr size_t LAVORI_TENUTI = 10;

// Il nome di un lavoro nuovo ("<secondi>-<sedici cifre>"): lo sceglie il client,
// così la richiesta che lo descrive e quelle che vi tengono le versioni partono
// insieme (il lavoro nasce con la prima che arriva).
std::string nome_lavoro_nuovo();
// Descrizione per l'utente e cartelle appena create dal caricamento (i genitori
// prima) di un lavoro; assente se riuscito, altrimenti il motivo.
std::optional<std::string> descrivi_lavoro(Remoto& r, const std::string& lavoro,
                                           const std::string& descrizione,
                                           const std::vector<std::string>& cartelle_create);

struct Lavoro {
    std::string nome;         // "<secondi>-<sedici cifre>": in ordine di tempo
    int64_t quando = 0;       // secondi dall'epoca
    size_t file_tenuti = 0;   // voci sostituite tenute
    uint64_t byte = 0;        // quanto occupano
    std::string descrizione;
};
// I lavori tenuti sul server, dal più vecchio; eccezione con il messaggio se non si leggono.
std::vector<Lavoro> lavori(Remoto& r);

struct EsitoAnnullamento {
    std::vector<std::string> ripristinati, tolti, cartelle_tolte;
    std::vector<std::string> cambiati;  // cambiati dopo il caricamento: lasciati stare
    std::vector<std::string> errori;    // "percorso: motivo"
};
// Annulla un lavoro (che poi non c'è più); eccezione se l'agente non risponde.
EsitoAnnullamento annulla(Remoto& r, const std::string& lavoro);

// Toglie i lavori più vecchi oltre i limiti (quanti e quanti byte in tutto);
// i nomi dei lavori tolti. Eccezione se l'agente non risponde.
std::vector<std::string> sfoltisci(Remoto& r, size_t lavori_massimi, uint64_t byte_massimi);

}  // namespace ormeggio::annullamento
