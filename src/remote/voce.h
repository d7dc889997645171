#pragma once
// Una riga dell'elenco remoto, già pronta per le colonne; i due modi di elencare
// (find e SFTP) producono esattamente questo.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/operazioni_server.h"

namespace ormeggio {

struct Voce {
    std::string nome;  // UTF-8 valido, da mostrare
    bool e_cartella = false;
    std::string modo;          // "644", "2750"; da find non numerico: com'è arrivato
    std::string proprietario;  // "utente:gruppo"
    std::string dimensione;    // byte in decimale; vuoto per le cartelle
    std::string modificato;    // "%Y-%m-%d %H:%M" locale; vuoto se ignoto
    // Il nome in byte come sta sul server: i percorsi si fanno con questo,
    // mai con il testo mostrato (un nome non UTF-8 perde i suoi byte in `nome`).
    std::string nome_grezzo;
    // Un collegamento simbolico; e_cartella dice allora se porta a una cartella
    // (che si apre come cartella: corrente -> rilasci/7).
    bool collegamento = false;
    int64_t secondi = 0;  // la data di modificato in secondi dall'epoca; 0 se ignota
    // Chi è la voce sul server, come elencata: ogni operazione che la tocca porta
    // dispositivo, inode e tipo, e una voce scambiata nel frattempo è rifiutata.
    // Dall'elenco SFTP (senza sudo) l'inode non c'è: 0, e si controlla il tipo.
    uint64_t dispositivo = 0, inode = 0;
    TipoVoce tipo = TipoVoce::file;

    Identita identita() const { return {dispositivo, inode, tipo}; }
    bool operator==(const Voce&) const = default;
};

// Una voce scelta dall'elenco: il percorso e chi era quando è stata elencata.
struct VoceScelta {
    std::string percorso;
    Identita identita;
};

// Le voci di un elenco, e quante ne sono state scartate perché il loro nome non
// si può mostrare né usare (con "/", "..", un a capo): chi mostra l'elenco lo dice.
struct VociElencate : std::vector<Voce> {
    using vector::vector;
    VociElencate(std::vector<Voce> voci) : vector(std::move(voci)) {}
    size_t scartate = 0;
};

// Bit dei permessi in ottale: maschera 07777, quattro cifre sopra 0777,
// altrimenti tre con gli zeri davanti (0644 -> "644", 064 -> "064", 040755 -> "755").
std::string modo_ottale(uint32_t modo);

// Il tipo di una lettera di find %y: la voce stessa, non ciò a cui porta un collegamento.
TipoVoce tipo_da_find(char y);
// Il tipo dai bit di st_mode (un elenco SFTP).
TipoVoce tipo_da_modo(uint32_t modo);

// Secondi dall'epoca in ora locale "%Y-%m-%d %H:%M"; vuoto se non rappresentabile.
std::string ora_locale(double secondi);

// Le voci dall'uscita grezza di find -printf con il formato dell'elenco: record
// chiusi da NUL, nove campi separati da tabulazioni (gli ultimi due dispositivo e
// inode). Un record con un numero di campi diverso, o con un a capo nel nome, è
// saltato e contato: meglio mancante che mostrato sotto un nome sbagliato.
// Il tipo è quello di %y, o di %y%Y (la voce e ciò a cui porta) per i collegamenti.
// relativi: il primo campo è un percorso relativo (%P di un find ricorsivo), che
// deve restare dentro la cartella elencata.
VociElencate voci_da_find(std::string_view uscita, bool relativi = false);

}  // namespace ormeggio
