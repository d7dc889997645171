#pragma once
// Le piccole operazioni sui file del server che ogni gestore di file ha: una
// cartella nuova, una rinomina, e la fotografia di un file (dimensione, data,
// impronta) che dice se è cambiato. Tutte attraverso l'agente: con sudo come
// senza, senza seguire collegamenti e senza sostituire ciò che c'è. Da un thread
// di lavoro; nessun widget.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio::operazioni_file {

struct StatoFile {
    uint64_t dimensione = 0;
    int64_t modificato = 0;  // secondi dall'epoca
    std::string sha256;      // 64 cifre esadecimali minuscole
    bool operator==(const StatoFile&) const = default;
};

// Per un percorso: la fotografia, o nessuna se il file non c'è; oppure l'errore.
struct EsitoStato {
    std::optional<StatoFile> stato;
    TestoErrore errore;
};

// Tutti i percorsi in una richiesta sola, un esito per percorso nello stesso ordine.
std::vector<EsitoStato> stato_molti(Remoto& r, const std::vector<std::string>& percorsi);

// Una cartella nuova dentro una che c'è: prende proprietario, gruppo e modo del
// genitore come una cartella caricata. Errore anche se il nome esiste già.
TestoErrore nuova_cartella(Remoto& r, const std::string& percorso);

// Rinomina la voce nella sua cartella (nome nuovo di un solo componente), solo se
// è ancora quella elencata (identita). Mai sopra una voce che c'è.
TestoErrore rinomina(Remoto& r, const std::string& percorso, const Identita& identita,
                     const std::string& nuovo_nome);

// Un nome di un solo componente accettabile come nome nuovo (non vuoto, niente
// "/", né "." o ".."); assente se va bene, altrimenti il motivo.
TestoErrore nome_non_valido(const std::string& nome);

}  // namespace ormeggio::operazioni_file
