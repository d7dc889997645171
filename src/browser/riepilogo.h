#pragma once
// La finestra che chiude ogni caricamento: gli esiti dei file divisi in sezioni,
// perché chiedono reazioni diverse (gli errori vanno guardati
// subito, i file nuovi controllati, il resto solo saputo), e copiabili come testo.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "browser/esito.h"

namespace ormeggio {

class FinestraRiepilogo : public std::enable_shared_from_this<FinestraRiepilogo> {
  public:
    struct Sezione {
        std::string_view stato;   // chiave del raggruppamento
        std::string_view titolo;  // italiano, tradotto quando si mostra
        std::string_view colore;
        bool aperta;
    };
    // Le sezioni nell'ordine in cui si mostrano.
    static constexpr std::array<Sezione, 9> _TITOLI = {{
        {"errore", "Errori", "red", true},
        {"cambiato", "Cambiati sul server dopo l'analisi (non sostituiti)", "#b35900", true},
        {"esito sconosciuto", "Esito sconosciuto (connessione caduta mentre si collocavano)",
         "#b35900", true},
        {"annullato", "Annullati (partiti, non collocati: destinazione com'era)", "#555", true},
        {"non iniziato", "Non iniziati (destinazione non toccata)", "#555", false},
        {"nuovo", "File nuovi (attributi assegnati)", "#1a5c1a", true},
        {"sovrascritto", "File sovrascritti (attributi conservati)", "black", false},
        {"escluso", "Esclusi (non caricati di proposito)", "#8a6d00", false},
        {"già al posto",
         "Già al loro posto (caricati da un lavoro interrotto, verificati, non ripartiti)", "black",
         false},
    }};

    // Apre la finestra sopra master; non modale. Si tiene in vita da sola finché
    // è aperta: il puntatore restituito serve solo a chi vuole guardarla.
    // Ciò che la finestra offre oltre a copiare e chiudere (assente: niente).
    struct Azioni {
        std::function<void()> annulla;     // "Annulla caricamento"
        std::function<void()> rianalizza;  // "Analizza di nuovo", se qualcosa è cambiato
    };
    static std::shared_ptr<FinestraRiepilogo> crea(const std::string& master,
                                                   const PerStato& per_stato,
                                                   Azioni azioni = {});
    FinestraRiepilogo(const FinestraRiepilogo&) = delete;
    FinestraRiepilogo& operator=(const FinestraRiepilogo&) = delete;

    // "proprietario:gruppo  modo", "?" per ciascuno che manca; vuoto senza attributi.
    static std::string _attributi(const Esito& voce);
    // Il riepilogo come testo semplice, sezione per sezione.
    static std::string testo_copia(const PerStato& per_stato);
    // Mette testo_copia negli appunti, sostituendo quello che c'era.
    void _copia(const PerStato& per_stato);

    // Percorsi Tk dei widget.
    std::string finestra, tree, label_conteggi, label_registro, btn_copia, btn_chiudi;
    std::string btn_annulla, btn_rianalizza;  // vuoti se la finestra non li offre

  private:
    FinestraRiepilogo() = default;
    void _costruisci(const std::string& master);
    void _adatta_colonne();

    PerStato _per_stato;
    Azioni _azioni;
};

}  // namespace ormeggio
