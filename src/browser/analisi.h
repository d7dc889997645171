#pragma once
// Il confronto ricorsivo di una cartella locale e di una remota: cammini dei due
// lati, impronte solo dei file di uguale dimensione, differenze del lato di
// partenza. Da un thread di lavoro; nessun widget.
#include <string>
#include <utility>
#include <vector>

#include "browser/esito.h"
#include "compare/tipi_confronto.h"
#include "remote/remoto.h"

namespace ormeggio {

// (differenze, avvisi), ogni differenza con dimensione e ultima modifica dei due
// lati (e l'MD5 del server, dove calcolato). verso_remoto: i file nuovi o modificati in locale,
// altrimenti quelli sul server. Eccezione con il messaggio se un albero non si legge.
// modelli: ciò che i cammini non leggono nemmeno. esclusioni: tutte le regole; un
// file escluso non si apre mai (nessuna impronta, né qui né sul server), quindi uno
// di uguale misura sui due lati non si elenca, e un suo avviso non conta.
std::pair<std::vector<Differenza>, std::vector<Avviso>> analizza_cartelle(
    Remoto& remoto, const std::string& locale, const std::string& cartella_remota,
    const Modelli& modelli, bool verso_remoto, const Avanzamento& avanzamento,
    const Modelli& esclusioni = {});

// Ciò che l'analisi ha visto al posto della destinazione di un caricamento: il
// file sul server, o "niente" per un file nuovo. Assente se non lo sa.
std::optional<Atteso> atteso_sul_server(const Differenza& d);
// Lo stesso per la destinazione di uno scaricamento: il file locale.
std::optional<Atteso> atteso_in_locale(const Differenza& d);

}  // namespace ormeggio
