#pragma once
// Il prelievo di un gruppo di file dal server nei loro temporanei locali: prima
// SFTP per ognuno, poi, se sudo c'è, i passi privilegiati per quelli che SFTP non
// legge (i piccoli come uscita di comandi, gli altri copiati nella cartella
// privata e presi da lì), in pochi comandi per gruppo e ciascuno con il suo errore.
// Chi scarica (scaricamento.h) crea i temporanei prima e li mette al loro posto
// dopo. Thread: uno di lavoro.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/esito.h"
#include "browser/trasferimenti.h"

namespace ormeggio {

// Un file da scaricare, come lo dice l'elenco.
struct FileDaScaricare {
    std::string remoto, locale;
    uint64_t dimensione = 0;       // dall'elenco; 0 se ignota
    std::optional<unsigned> modo;  // dall'elenco, se c'è
    // Ciò che l'analisi ha visto in locale (esito.h): il file locale si sostituisce
    // solo se è ancora così. Assente: nessun controllo.
    std::optional<Atteso> atteso;
};

// Un gruppo di file che arrivano insieme; gli indici sono quelli di `file`.
struct GruppoDaScaricare {
    explicit GruppoDaScaricare(const std::vector<FileDaScaricare>& f)
        : file(f), errore_sftp(f.size()), errore_sudo(f.size()), modi(f.size()) {
        for (size_t i = 0; i < f.size(); ++i) modi[i] = f[i].modo;
    }
    const std::vector<FileDaScaricare>& file;
    std::vector<std::string> temporanei;                  // locali, creati nuovi e 0600
    // I descrittori dei temporanei dalla creazione: si scrive solo attraverso questi,
    // mai riaprendo il nome, che in una cartella condivisa un altro può sostituire.
    std::vector<int> descrittori;
    std::vector<std::optional<std::string>> errore_sftp;  // chi SFTP non ha portato
    std::vector<std::optional<std::string>> errore_sudo;  // il primo di ognuno
    std::optional<std::string> errore_cartella;           // della cartella privata
    std::vector<std::optional<unsigned>> modi;            // sul server, se noti
};

// 1. SFTP per ognuno; chi non arriva ha il suo errore_sftp. Con sudo, un permesso
//    negato sul primo file vale per tutto il gruppo (è la cartella a non lasciar
//    passare) e si va diretti al passo 2.
void preleva_con_sftp(Trasferimenti& tr, GruppoDaScaricare& g);

// 2. Con sudo, quelli che SFTP non ha portato; errore_sudo o errore_cartella per
//    chi non arriva nemmeno così.
void preleva_con_sudo(Trasferimenti& tr, GruppoDaScaricare& g);

// Il testo di un'eccezione per l'utente, mai vuoto.
std::string testo_di(const std::exception_ptr& e);

}  // namespace ormeggio
