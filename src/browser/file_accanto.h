#pragma once
// Un file nuovo sul server fatto dal contenuto di uno che c'è (il "Salva accanto"
// di una modifica): nasce con proprietario e gruppo dell'originale e mai più
// leggibile di lui né di un file nuovo della cartella, così la copia di un
// wp-config.php 640 root:www-data non diventa un 644 che il server web mostra.
// Per il resto è un caricamento: cartella privata, agente, nome che non c'era,
// rinomina atomica, SHA-256. Da un thread di lavoro; nessun widget.
#include <optional>
#include <string>

#include "browser/esito.h"
#include "browser/trasferimenti.h"

namespace ormeggio::file_accanto {

// Proprietario e gruppo dell'originale; il suo modo stretto da quello che un file
// nuovo avrebbe nella cartella (senza la cartella, dalla sola maschera dei file
// nuovi). Assente se gli attributi dell'originale non si conoscono.
std::optional<Attributi> attributi(const std::optional<Attributi>& originale,
                                   const std::optional<Attributi>& cartella);

// Carica percorso_locale come percorso_remoto, che non deve esserci (altrimenti
// stato "cambiato", niente toccato), con quegli attributi. Stato "nuovo" se è
// arrivato e verificato, altrimenti "errore" con il motivo.
Esito carica(Trasferimenti& tr, const std::string& percorso_locale,
             const std::string& percorso_remoto, const Attributi& attributi);

}  // namespace ormeggio::file_accanto
