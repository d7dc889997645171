#pragma once
// Le cartelle di un caricamento sul server: preparate tutte in una richiesta
// all'agente (operazioni().cartelle), quelle nuove con proprietario, gruppo e modo
// della cartella sopra. Da un thread di lavoro; nessun widget.
#include <optional>
#include <string>
#include <vector>

#include "browser/trasferimenti.h"

namespace ormeggio::caricamento {

inline constexpr unsigned _MASCHERA_FILE_NUOVO = 0664;
inline constexpr unsigned _MASCHERA_CARTELLA_NUOVA = 07775;

// Le cartelle (con ogni loro genitore) in una richiesta sola: quelle che ci sono
// restano, le mancanti nascono dall'alto con proprietario, gruppo e modo del
// livello sopra. Per ogni cartella chiesta, l'errore o assente. create, se dato,
// riceve le cartelle nate adesso, i genitori prima.
std::vector<std::optional<std::string>> _assicura_cartelle(
    Trasferimenti& tr, const std::vector<std::string>& cartelle,
    std::vector<std::string>* create = nullptr);
// Come sopra per una cartella; eccezione con il messaggio se non riesce.
void _assicura_cartella_remota(Trasferimenti& tr, const std::string& percorso);
// Più cartelle; eccezione con il primo errore.
void _assicura_cartelle_remote(Trasferimenti& tr, const std::vector<std::string>& percorsi);

std::optional<Attributi> _attributi_per_file_nuovo(Remoto& r, const std::string& cartella_remota);
std::optional<Attributi> _attributi_per_cartella_nuova(Remoto& r,
                                                       const std::string& cartella_genitore);
// Gli attributi di una cartella con il modo mascherato (ottale, almeno tre cifre).
std::optional<Attributi> attributi_derivati(const std::optional<Attributi>& cartella,
                                            unsigned maschera);

}  // namespace ormeggio::caricamento
