#pragma once
// Lo scaricamento dal server al disco locale, sul thread di lavoro: il tipo e
// l'elenco si chiedono con sudo (una cartella 2750 di root dà "permesso negato" a
// SFTP per ogni percorso), ogni file prova prima SFTP e, se sudo c'è, ripiega su
// una copia privilegiata nella cartella privata. Un file locale esistente riceve
// il nuovo contenuto sul posto: stesso inode, quindi stesso proprietario, gruppo e
// modo; un guasto a metà non lo lascia mai scritto a metà.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/trasferimenti.h"

namespace ormeggio {

class Scaricamento {
  public:
    explicit Scaricamento(Trasferimenti& trasferimenti) : _t(trasferimenti) {}

    // Un lavoro intero: ogni percorso selezionato in ordine; un testo per ogni
    // elemento fallito ("percorso: errore"), gli altri proseguono.
    std::vector<std::string> scarica(const std::vector<std::string>& selezionati,
                                     const std::string& destinazione);

    // Questi sollevano std::runtime_error con il messaggio per l'utente.
    void _scarica_percorso(const std::string& percorso_remoto,
                           const std::string& destinazione_locale);
    void _scarica_cartella_ricorsiva(const std::string& percorso_remoto,
                                     const std::string& destinazione_locale);
    void _scarica_file(const std::string& percorso_remoto, const std::string& percorso_locale);

    struct File {
        std::string remoto, locale;
        uint64_t dimensione = 0;  // dall'elenco; 0 se ignota
        std::optional<unsigned> modo;  // dall'elenco, se c'è
    };
    // Più file insieme: prelievi SFTP in parallelo, i passi con sudo di quelli che
    // SFTP non legge in pochi comandi, poi i file messi al loro posto in ordine.
    // Al primo che fallisce si ferma: i precedenti restano, i seguenti no.
    void _scarica_file_insieme(const std::vector<File>& file);

  private:
    // Una cartella di cui l'elenco è già arrivato.
    void _scarica_elenco(const std::string& percorso_remoto,
                         const std::string& destinazione_locale, RisultatoElenco elenco);
    // Un gruppo di file che arrivano insieme; gli indici sono quelli di `file`.
    struct Gruppo {
        const std::vector<File>& file;
        std::vector<std::string> temporanei;  // locali, creati nuovi e 0600
        // I loro descrittori dalla creazione: si scrive solo attraverso questi, mai
        // riaprendo il nome, che in una cartella condivisa un altro può sostituire.
        std::vector<int> descrittori;
        std::vector<std::optional<std::string>> errore_sudo;  // il primo di ognuno
        std::optional<std::string> errore_cartella;           // della cartella privata
        std::vector<std::optional<unsigned>> modi;            // sul server, se noti
    };
    // I passi con sudo dei file `da_copiare`, fino al loro temporaneo locale.
    void _copia_e_preleva(Gruppo& g, const std::vector<size_t>& da_copiare,
                          const std::string& privata, const std::string& utente);
    // I file piccoli `quali` in archivi tar con sudo, scritti nel loro temporaneo
    // locale con il loro modo; restituisce quelli che nessun archivio ha portato
    // intatti.
    std::vector<size_t> _preleva_con_tar(Gruppo& g, const std::vector<size_t>& quali);
    void _copia_e_preleva_grandi(Gruppo& g, const std::vector<size_t>& da_copiare,
                                 const std::string& privata, const std::string& utente);

    Trasferimenti& _t;
    size_t _profondita = 0;  // cartelle aperte una dentro l'altra in questo momento
};

// Il contenuto di `nuovo` dentro il file esistente `esistente`, sul posto. Prima
// si riserva lo spazio e si mette da parte (accanto, 600) una copia del contenuto
// vecchio, resa durevole; solo allora si riscrive. Se la riscrittura fallisce il
// vecchio contenuto si rimette dalla copia. Un file che non si può aprire in
// scrittura dà il messaggio "non e' scrivibile" con il suo modo.
// Il file esistente non si apre attraverso un collegamento di un altro utente
// (in una cartella condivisa porterebbe la scrittura nei file di chi l'ha messo).
void riscrivi_sul_posto(const std::string& nuovo, const std::string& esistente);
// Lo stesso, con il contenuto nuovo letto dal descrittore dato (dall'inizio).
void riscrivi_sul_posto(int nuovo, const std::string& esistente);

}  // namespace ormeggio
