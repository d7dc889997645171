#pragma once
// Modificare un file del server nel proprio editor: il file arriva (con sudo se
// serve) in una cartella privata (700, il file 600), l'editor lo apre, e ogni
// salvataggio torna sul server per la stessa strada di ogni caricamento
// (proprietario, gruppo e modo tenuti, rinomina atomica, SHA-256), solo se il
// file del server è ancora quello aperto. Una cartella per file, osservata con
// inotify: un editor che salva scrivendo un file nuovo e rinominandolo è seguito
// come uno che scrive sul posto; i file di scorta dell'editor (.swp, ~, 4913)
// non hanno il nome del file e non partono mai. "Visualizza" è lo stesso senza
// ritorno, con la copia in sola lettura. La cartella privata resta bloccata finché
// il processo vive: se cade, l'avvio seguente la toglie (cartella_modifiche.h).
// "Salva accanto" fa un file nuovo con proprietario, gruppo e modo di quello
// aperto (file_accanto.h). Nessun widget: gli eventi arrivano a chi ascolta da
// thread di lavoro.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/trasferimenti.h"
#include "remote/operazioni_file.h"

namespace ormeggio {

struct EventoModifica {
    enum class Tipo {
        aperto,     // copia locale pronta, editor avviato
        salvato,    // un salvataggio è arrivato sul server ed è verificato
        invariato,  // salvato senza cambiamenti: niente da caricare
        conflitto,  // il file del server è cambiato dall'apertura: serve una scelta
        errore,     // un salvataggio (o l'apertura) non è riuscito
        chiuso,     // modifica finita, copia locale tolta
    };
    Tipo tipo;
    unsigned long id = 0;
    std::string percorso_remoto;  // in byte
    std::string testo;            // per l'utente (riga di stato)
};

enum class SceltaConflitto { sovrascrivi, accanto, lascia };

// Come si avvia l'editor per un file: il programma e i suoi argomenti, e se la
// fine del processo vuol dire fine della modifica (l'apertura con il programma
// predefinito del desktop ritorna subito: lì la modifica la chiude l'utente).
struct ComandoEditor {
    std::vector<std::string> argomenti;
    bool segue_il_processo = true;
};
// L'editor scelto nelle impostazioni (una riga di comando di shell, il file come
// argomento), altrimenti $VISUAL o $EDITOR in un terminale, altrimenti xdg-open.
// Per "Visualizza" lo stesso.
ComandoEditor comando_editor(const std::string& file);

class Modifiche {
  public:
    using Ascolto = std::function<void(const EventoModifica&)>;
    // ascolto è chiamato da thread di lavoro (mai da quello dell'interfaccia).
    Modifiche(std::shared_ptr<Trasferimenti> tr, Ascolto ascolto);
    // Le copie locali delle modifiche senza caricamenti in corso se ne vanno subito,
    // le altre appena il loro caricamento finisce.
    ~Modifiche();
    Modifiche(const Modifiche&) = delete;
    Modifiche& operator=(const Modifiche&) = delete;

    // Scarica il file, lo fotografa sul server e avvia l'editor (comando vuoto: quello
    // di comando_editor; in uno dato, "{}" è la copia locale). Da un thread di lavoro; l'id della modifica, o eccezione
    // (std::runtime_error) con il messaggio per l'utente.
    unsigned long apri(const std::string& percorso_remoto, bool sola_lettura,
                       std::optional<ComandoEditor> comando = std::nullopt);

    // Fine della modifica: la copia locale va via dopo il caricamento in corso.
    void termina(unsigned long id);
    // Tutte; fatto() quando nessun caricamento è più in corso e le copie sono tolte
    // (subito, nel thread chiamante, se non ce n'erano; altrimenti da un thread di lavoro).
    void termina_tutte(std::function<void()> fatto = {});
    // La risposta a un conflitto.
    void risolvi(unsigned long id, SceltaConflitto scelta);
    // Il file del server scaricato accanto e "diff -u" con la copia locale (al più
    // un MiB di testo). Da un thread di lavoro; eccezione con il messaggio.
    std::string differenze(unsigned long id);

    struct Info {
        unsigned long id;
        std::string percorso_remoto;
        std::string locale;
        bool sola_lettura;
        bool in_conflitto;
        bool in_caricamento;
    };
    std::vector<Info> elenco() const;
    bool caricamenti_in_corso() const;
    // Le modifiche non ancora tolte, anche quelle che stanno finendo.
    size_t numero() const;
    // La cartella privata di questa sessione (700); vuota prima della prima apertura.
    std::string cartella() const;

    struct Nucleo;

  private:
    std::shared_ptr<Nucleo> _n;
};

}  // namespace ormeggio
