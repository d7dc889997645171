#pragma once
// Il caricamento: ogni file passa per la cartella privata, viene copiato accanto
// alla destinazione, prende proprietario, gruppo e modo (quelli del file che
// sostituisce, o quelli derivati dalla cartella per un file nuovo), arriva con
// una rinomina atomica ed è verificato con SHA-256. I passi con sudo di molti
// file viaggiano in pochi comandi, ciascun file con i suoi passi in ordine e il
// suo esito. Da un thread di lavoro; nessun widget.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/avanzamento.h"
#include "browser/cartelle_remote.h"
#include "browser/esito.h"
#include "browser/trasferimenti.h"
#include "compare/tipi_confronto.h"

namespace ormeggio::caricamento {

// Gli elementi selezionati (file o cartelle, ricorsivamente) nella cartella remota
// data, come un lavoro solo: le cartelle di tutti in un passaggio, i file di tutti
// insieme. Per ogni elemento i suoi esiti, o il messaggio se non si è potuto
// cominciare (una cartella locale che non si legge, una remota che non si prepara).
// versioni, se dato: le voci sostituite si tengono in un lavoro nuovo, il cui nome
// arriva qui (vuoto se non c'era niente da caricare), per annullare il caricamento
// (annullamento.h). Un lavoro che non si apre sul server ferma i file, ciascuno
// con l'errore. lavoro (avanzamento.h): contatori e annullamento, come sotto.
// attesi, se dato: per percorso remoto completo ciò che l'elenco mostrava; un file
// che non è più così non si sostituisce (stato "cambiato").
std::vector<std::variant<std::vector<Esito>, std::string>> carica_selezione(
    Trasferimenti& tr, const std::vector<std::string>& selezionati,
    const std::string& destinazione_remota, const Modelli& esclusioni,
    std::string* versioni = nullptr, Lavoro* lavoro = nullptr,
    const std::map<std::string, Atteso>* attesi = nullptr);

// Un elemento selezionato (file o cartella, ricorsivamente) nella cartella
// remota data. Eccezione (std::runtime_error) se una cartella non si può
// controllare, creare o sistemare, o se la cartella privata non si prepara.
// Che cosa leggere per caricare un file locale: il file regolare stesso, o quello a
// cui porta un collegamento dell'utente che resta sotto radice (già risolta; vuota:
// ovunque). Altrimenti (collegamento di un altro utente, o fuori dalla selezione,
// FIFO, dispositivo) il motivo dell'errore.
std::pair<std::string, std::optional<std::string>> _da_leggere(const std::string& percorso,
                                                               const std::string& radice);

std::vector<Esito> _carica_percorso(Trasferimenti& tr, const std::string& percorso_locale,
                                    const std::string& destinazione_remota,
                                    const Modelli& esclusioni);

// I file scelti nel confronto, relativi alle due basi: le cartelle di tutto il
// lavoro in un passaggio, poi i file insieme; un esito per percorso, in ordine.
// attesi, se dato: per percorso relativo ciò che l'analisi ha visto sul server;
// un file che non è più così non si sostituisce (stato "cambiato"). Un percorso
// che manca nella mappa non si controlla. versioni e lavoro: come per carica_selezione.
std::vector<Esito> carica_relativi(Trasferimenti& tr, const std::vector<std::string>& relativi,
                                   const std::string& base_locale, const std::string& base_remota,
                                   const Modelli& esclusioni,
                                   const std::map<std::string, Atteso>* attesi = nullptr,
                                   std::string* versioni = nullptr, Lavoro* lavoro = nullptr);

// Un file nel percorso remoto completo (la cartella deve esistere).
Esito _carica_file(Trasferimenti& tr, const std::string& percorso_locale,
                   const std::string& percorso_remoto);
// Molti file insieme: un esito per coppia (locale, remoto), nello stesso ordine.
// attesi (vuoto, o uno per coppia; assente: nessun controllo): il passo con sudo
// sostituisce un file solo se è ancora quello atteso, altrimenti lo lascia e
// l'esito ha stato "cambiato". versioni (annullamento.h, vuoto: nessuno): ogni voce
// sostituita vi si tiene, con un collegamento e non una copia.
// Con un lavoro: ne aggiorna i contatori e, se è annullato, non manda altro; i file
// già consegnati all'agente arrivano o restano com'erano, gli altri escono
// "annullato" (partiti) o "non iniziato", e le loro copie private se ne vanno.
// Una connessione caduta mentre l'agente collocava un lotto: "esito sconosciuto".
std::vector<Esito> _carica_file_molti(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie,
    const std::vector<std::optional<Atteso>>& attesi = {}, const std::string& versioni = {},
    Lavoro* lavoro = nullptr);

// L'argomento dell'agente per ciò che si attende (collocazione.h).
std::string testo_atteso(const std::optional<Atteso>& atteso);

// Per ogni coppia (locale, remoto): vero se sul server c'è già proprio il file
// locale (stessa dimensione e stesso SHA-256). Le impronte remote in pochi comandi
// per tutti, mai uno per file.
// Assente: non si è potuto guardare.
std::vector<std::optional<bool>> gia_al_posto(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie);

// Alla connessione, da un thread di lavoro: la cartella privata ripulita dei resti
// di lavori caduti, e i file rimasti con esito sconosciuto confrontati con quelli
// locali. Per ognuno il percorso remoto e vero se sul server c'è il file locale.
std::vector<std::pair<std::string, bool>> all_apertura(Trasferimenti& tr);

// SHA-256 di un file locale a blocchi di 1 MiB, 64 cifre esadecimali minuscole.
// Eccezione se il file non si legge.
std::string _impronta_locale(const std::string& percorso_locale);
std::optional<std::string> _verifica_impronta(Remoto& r, const std::string& percorso_locale,
                                              const std::string& percorso_remoto);
// Assente se trovata (l'impronta sul server) è quella del file locale, altrimenti il motivo.
std::optional<std::string> _confronta_impronte(const std::string& percorso_locale,
                                               const std::string& trovata);

}  // namespace ormeggio::caricamento
