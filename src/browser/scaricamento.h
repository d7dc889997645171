#pragma once
// Lo scaricamento dal server al disco locale, sul thread di lavoro: il cammino
// e il piano. Tipo, identità e albero si chiedono a find con sudo (una cartella
// 2750 di root dà "permesso negato" a SFTP per ogni percorso), senza seguire
// collegamenti (elenco_da_scaricare.h); i file consecutivi di una cartella
// arrivano a gruppi (prelievo.h: SFTP, poi l'agente per chi SFTP non legge) nei
// loro temporanei, poi vanno al loro posto. Un file locale esistente riceve il
// nuovo contenuto sul posto (riscrittura_locale.h): stesso inode, quindi stesso
// proprietario, gruppo e modo; un guasto a metà non lo lascia mai scritto a metà.
// Un collegamento del server non si legge mai come il file a cui porta: se porta
// dentro la sua cartella (relativo, senza "..") diventa lo stesso collegamento in
// locale, altrimenti resta fuori, con il suo esito.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/avanzamento.h"
#include "base/descrittore.h"
#include "browser/prelievo.h"
#include "browser/trasferimenti.h"

namespace ormeggio {

// Thread: uno di lavoro.
class Scaricamento {
  public:
    // Con un lavoro: ne aggiorna i contatori e, annullato, si ferma fra un passo e
    // l'altro di un gruppo sollevando Annullato. I file già al loro posto restano;
    // quelli del gruppo in corso no, e nessun temporaneo resta.
    explicit Scaricamento(Trasferimenti& trasferimenti, Lavoro* lavoro = nullptr)
        : _t(trasferimenti), _lavoro(lavoro) {}

    // Un lavoro intero: ogni percorso selezionato in ordine; un testo per ogni
    // elemento fallito ("percorso: errore"), gli altri proseguono; poi uno per ogni
    // file non arrivato che non ha fermato nulla ("percorso remoto: perché").
    std::vector<std::string> scarica(const std::vector<std::string>& selezionati,
                                     const std::string& destinazione);

    // I file scelti nel confronto, relativi alle due basi: tutti insieme, a gruppi
    // (pochi comandi con sudo per il lavoro intero); se un gruppo fallisce, i suoi
    // file di nuovo uno per uno, ciascuno con il suo errore ("relativo: errore").
    // attesi, se dato: per percorso relativo ciò che l'analisi ha visto in locale;
    // un file locale cambiato da allora non si sostituisce, e il suo errore lo dice.
    std::vector<std::string> scarica_relativi(
        const std::vector<std::string>& relativi, const std::string& base_remota,
        const std::string& base_locale, const std::map<std::string, Atteso>* attesi = nullptr);
    // Questi sollevano std::runtime_error con il messaggio per l'utente.
    void _scarica_percorso(const std::string& percorso_remoto,
                           const std::string& destinazione_locale);
    // Senza find: una cartella alla volta con SFTP.
    void _scarica_cartella_ricorsiva(const std::string& percorso_remoto,
                                     const std::string& destinazione_locale);
    // Un file regolare solo: un collegamento o un file cambiato sono errori.
    void _scarica_file(const std::string& percorso_remoto, const std::string& percorso_locale);

    using File = FileDaScaricare;
    // Più file insieme: prelievi SFTP in parallelo, quelli che SFTP non legge in
    // poche richieste all'agente, poi i file messi al loro posto in ordine.
    // Al primo che fallisce si ferma: i precedenti restano, i seguenti no.
    void _scarica_file_insieme(const std::vector<File>& file);

  private:
    // Una cartella di cui l'albero intero è già arrivato: le cartelle locali, poi
    // tutti i file insieme nell'ordine dell'albero.
    void _scarica_albero(const std::string& percorso_remoto, const std::string& destinazione_locale,
                         const std::vector<VoceDaScaricare>& voci);
    // I temporanei locali del gruppo (dei soli file regolari), nuovi, 0600, con la
    // loro identità. Restituisce i loro descrittori, che restano aperti fino alla
    // fine del gruppo.
    std::vector<Descrittore> _crea_temporanei(GruppoDaScaricare& g);
    // Ogni file arrivato al suo posto, in ordine; al primo che manca, l'errore.
    void _metti_al_posto(const GruppoDaScaricare& g);
    // Il collegamento locale per un collegamento del server; falso se non si fa.
    bool _collegamento_locale(const File& f);

    Trasferimenti& _t;
    // I file locali non sostituiti perché cambiati dopo l'analisi.
    std::set<std::string> _cambiati;
    // I file non arrivati che non fermano il lavoro: (percorso remoto, perché).
    std::vector<std::pair<std::string, std::string>> _esiti;
    // Le cartelle locali già ripulite dai temporanei di esecuzioni morte.
    std::set<std::string> _ripulite;
    // Collegamenti del server fatti anche in locale (non per chi vuole un file solo).
    bool _collegamenti = true;
    Lavoro* _lavoro = nullptr;
    size_t _profondita = 0;  // cartelle aperte una dentro l'altra in questo momento
};

// I temporanei di scaricamenti di questo utente in `cartella` rimasti da processi
// che non ci sono più (nome, processo morto e nessuno che lo tenga aperto): via.
void togli_temporanei_rimasti(const std::string& cartella);

}  // namespace ormeggio
