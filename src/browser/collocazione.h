#pragma once
// La collocazione dei file di un caricamento attraverso l'agente
// (operazioni().colloca): dalla cartella privata a un temporaneo nuovo accanto
// alla destinazione, attributi sul descrittore, rinomina atomica solo se la
// destinazione è ancora quella attesa, impronta; e l'esito di ogni file dal suo
// record. Da un thread di lavoro; nessun widget.
#include <optional>
#include <string>
#include <vector>

#include "browser/esito.h"
#include "browser/invio_privato.h"

namespace ormeggio::caricamento {

// L'argomento dell'agente per ciò che si attende ("" nessun controllo, "assente",
// "<dimensione> <modifica> [impronta]").
std::string testo_atteso(const std::optional<Atteso>& atteso);

// Ogni file non ancora deciso al suo posto, a lotti in alcune richieste insieme.
// attesi: come per _carica_file_molti; versioni: il lavoro in cui tenere le voci
// sostituite ("" nessuno).
void colloca_tutti(CaricoMolti& c, const std::vector<std::optional<Atteso>>& attesi,
                   const std::string& versioni);

}  // namespace ormeggio::caricamento
