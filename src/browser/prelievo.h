#pragma once
// Il prelievo di un gruppo di file dal server nei loro temporanei locali: prima
// SFTP per ognuno, poi, se sudo c'è, l'operazione `preleva` dell'agente per quelli
// che SFTP non legge (i piccoli tornano nella risposta, molti per richiesta; i
// grandi l'agente li copia nella cartella privata, da cui arrivano con SFTP e da
// cui se ne vanno comunque). Si legge solo la voce che l'elenco ha visto, solo un
// file regolare e al più la sua misura elencata: un collegamento non si legge mai
// come il file a cui porta. Chi scarica (scaricamento.h) crea i temporanei prima e
// li mette al loro posto dopo. Thread: uno di lavoro.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/avanzamento.h"
#include "browser/elenco_da_scaricare.h"
#include "browser/esito.h"
#include "browser/trasferimenti.h"

namespace ormeggio {

// Un file da scaricare, come lo dice l'elenco.
struct FileDaScaricare {
    std::string remoto, locale;
    // Come l'elenco l'ha vista: si legge solo questa voce e al più la sua misura; di
    // più, o un'altra voce al suo posto, è un file cambiato, che non arriva.
    VoceDaScaricare elencata;
    // Ciò che l'analisi ha visto in locale (esito.h): il file locale si sostituisce
    // solo se è ancora così. Assente: nessun controllo.
    std::optional<Atteso> atteso;
};

// Un gruppo di file che arrivano insieme; gli indici sono quelli di `file`.
struct GruppoDaScaricare {
    explicit GruppoDaScaricare(const std::vector<FileDaScaricare>& f)
        : file(f), errore_sftp(f.size()), errore_sudo(f.size()), saltato(f.size()) {}
    const std::vector<FileDaScaricare>& file;
    // Locali, creati nuovi e 0600, solo per i file regolari ("" e -1 per gli altri).
    std::vector<std::string> temporanei;
    // I descrittori dei temporanei dalla creazione: si scrive solo attraverso questi,
    // mai riaprendo il nome, che in una cartella condivisa un altro può sostituire.
    std::vector<int> descrittori;
    std::vector<std::optional<std::string>> errore_sftp;  // chi SFTP non ha portato
    std::vector<std::optional<std::string>> errore_sudo;  // il primo di ognuno
    std::optional<std::string> errore_cartella;           // della cartella privata
    // Non arrivato per una ragione che non ferma il gruppo (cambiato sul server, un
    // collegamento o altro che non è un file): il testo per l'esito.
    std::vector<std::optional<std::string>> saltato;

    bool da_leggere(size_t i) const { return descrittori[i] >= 0 && !saltato[i]; }
};

// 1. SFTP per ognuno; chi non arriva ha il suo errore_sftp. Con sudo, un permesso
//    negato sul primo file vale per tutto il gruppo (è la cartella a non lasciar
//    passare) e si va diretti al passo 2.
void preleva_con_sftp(Trasferimenti& tr, GruppoDaScaricare& g);

// 2. Con sudo, quelli che SFTP non ha portato; errore_sudo o errore_cartella per
//    chi non arriva nemmeno così. Annullato il lavoro, le richieste in corso si
//    fermano; le copie nella cartella privata se ne vanno in ogni caso.
void preleva_con_sudo(Trasferimenti& tr, GruppoDaScaricare& g, Lavoro* lavoro = nullptr);

// I testi degli esiti di un file non arrivato che non fermano il lavoro.
std::string testo_cambiato();
std::string testo_collegamento(const std::string& destinazione);

// Il testo di un'eccezione per l'utente, mai vuoto.
std::string testo_di(const std::exception_ptr& e);

}  // namespace ormeggio
