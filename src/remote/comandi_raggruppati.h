#pragma once
// Molti passi di shell in pochi comandi con sudo. L'autenticazione di sudo sul
// server costa più di un chmod o di un cp, e un server lontano aggiunge un giro
// di andata e ritorno per comando: cento passi uno per comando sono secondi.
// Ogni passo resta un comando a sé nello script, con la sua uscita (standard ed
// errori insieme) e il suo codice, separati da un segno casuale che nessun nome
// di file può imitare. Gli script stanno sotto il limite di un argomento sul
// server e alcuni girano insieme su canali diversi.
#include <optional>
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio {

struct EsitoPasso {
    std::string uscita;                 // byte come arrivati
    int codice = 0;                     // codice di uscita del passo
    std::optional<std::string> errore;  // il comando intero è fallito: il passo non ha un esito
};

// I passi girano in ordine dentro ogni script; script diversi in parallelo.
// Il preambolo (per esempio funzioni di shell) apre ogni script. SIGPIPE e SIGHUP
// sono ignorati: una connessione caduta a metà non ferma uno script tra due passi
// che vanno fatti insieme (la copia e la sua rinomina).
std::vector<EsitoPasso> esegui_raggruppati(Remoto& r, const std::vector<std::string>& passi,
                                           const std::string& preambolo = "",
                                           const std::optional<std::string>& nota = std::nullopt,
                                           double timeout = 0, bool in_ordine = false);
// in_ordine: gli script uno dopo l'altro, e dopo uno script con un passo fallito
// i successivi non partono (i loro passi restano con errore).

}  // namespace ormeggio
