#pragma once
// Ciò che i due pannelli di file hanno in comune: titolo, barra (su, aggiorna,
// percorso, vai, elimina), l'elenco con le colonne condivise, la riga di stato,
// l'ordine delle voci, la selezione e il testo di conferma di un'eliminazione.
// Ogni riga dell'albero ha per id la sua posizione in voci(): i percorsi si
// fanno con il nome in byte della voce, mai con il testo letto dal widget.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/riempimento.h"
#include "remote/voce.h"
#include "tk/tk.h"

namespace ormeggio {

class PannelloElenco : public std::enable_shared_from_this<PannelloElenco> {
  public:
    virtual ~PannelloElenco();
    PannelloElenco(const PannelloElenco&) = delete;
    PannelloElenco& operator=(const PannelloElenco&) = delete;

    std::string frame;     // il riquadro Tk del pannello
    std::string percorso;  // la cartella mostrata
    std::unique_ptr<tk::Variabile> var_percorso;
    std::string tree, label_stato;
    std::string label_titolo, btn_su, btn_aggiorna, entry_percorso, btn_vai, btn_elimina;

    virtual void vai_a(const std::string& percorso) = 0;
    void vai_su();
    void _stato(const std::string& testo, const std::string& colore = "black");
    void _doppio_click();
    // Invio: apre la cartella della riga col fuoco (o della prima selezionata).
    void apri_riga_attiva();
    // Il menu delle azioni della selezione, alle coordinate dello schermo date
    // (vuote: sotto la riga col fuoco, come per Maiusc+F10 e il tasto Menu).
    void mostra_menu(std::optional<std::pair<int, int>> dove = std::nullopt);
    void prepara_menu();
    std::string menu_contestuale;  // percorso Tk del menu
    // Voci in più del menu, aggiunte da chi possiede il pannello (Carica, Scarica, permessi).
    struct VoceMenu {
        std::string testo;
        std::function<void()> azione;
    };
    std::vector<VoceMenu> voci_menu_aggiunte;
    // "{n} elementi in {percorso}" in nero, con la nota sui nomi non validi se ce ne sono.
    void _stato_conteggio(size_t n);
    // Voci dell'elenco non mostrate perché il loro nome non si può usare ("/", "..",
    // un a capo): la riga di stato le conta, mai in silenzio.
    size_t _nomi_non_validi = 0;
    std::string _nota_nomi_non_validi() const;

    // --- le piccole operazioni dei gestori di file ---
    // Il filtro rapido sotto la barra: restringe le righe mostrate mentre si scrive
    // (parte del nome, senza badare alle maiuscole); Esc lo svuota.
    std::string entry_filtro, check_nascosti;
    std::unique_ptr<tk::Variabile> var_filtro, var_nascosti;
    // File nascosti (nome che comincia con "."): mostrati o no, ricordato nelle
    // impostazioni con la chiave del pannello.
    bool mostra_nascosti = true;
    void imposta_nascosti(bool mostra);
    void applica_filtro();
    // Tutte le voci della cartella, prima del filtro e dei nascosti.
    const std::vector<Voce>& tutte_le_voci() const { return _tutte; }
    // I percorsi completi della selezione negli appunti, uno per riga.
    void copia_percorsi();
    // Un tasto dell'elenco con un'azione di chi possiede il pannello (F3, F4).
    void aggiungi_tasto(const std::string& sequenza, std::function<void()> azione);
    // Il nome di un'unica riga selezionata (o di quella col fuoco); assente con un avviso.
    std::optional<Voce> voce_unica(const std::string& titolo);

    // Le voci mostrate, nell'ordine delle righe.
    const std::vector<Voce>& voci() const { return _voci; }
    // Le voci delle righe selezionate, nell'ordine in cui l'albero le riporta.
    std::vector<Voce> voci_selezionate() const;
    // Cartella + nome (in byte) di ogni riga selezionata.
    std::vector<std::string> selezione_correnti() const;
    void seleziona_tutti();
    // Vero mentre le righe arrivano all'albero a fette.
    bool riempimento_in_corso() const { return _riempitore && _riempitore->in_corso(); }

    // Cartelle prima, poi per nome senza badare alle maiuscole; a parità l'ordine resta.
    static void ordina(std::vector<Voce>& voci);
    // Cartelle prima, poi per la colonna data ("#0" il nome; la dimensione come numero),
    // a parità per nome; inverso rovescia l'ordine dentro cartelle e file.
    static void ordina_per_colonna(std::vector<Voce>& voci, const std::string& colonna,
                                   bool inverso);
    // Il clic su un'intestazione: ordina per quella colonna; un secondo clic inverte.
    void ordina_per(const std::string& colonna);
    std::string colonna_ordine = "#0";
    bool ordine_inverso = false;
    // Il genitore senza le "/" finali; "/" se non resta nulla.
    static std::string genitore(const std::string& percorso);
    // Cartella e nome con una "/" in mezzo, senza raddoppiarla dopo la radice.
    static std::string unisci(const std::string& cartella, const std::string& nome);
    // Le righe della domanda di conferma: al più 15 nomi (con "/" dopo le
    // cartelle), poi "  …"; e la frase sulle cartelle se ce ne sono.
    static std::string righe_conferma(const std::vector<std::string>& nomi,
                                      const std::vector<bool>& cartelle);
    static std::string frase_cartelle(size_t n_cartelle);

  protected:
    PannelloElenco() = default;
    struct Azioni {
        std::function<void()> aggiorna, elimina;
    };
    // Costruisce i widget dentro master; le azioni dei pulsanti chiamano i metodi
    // del pannello attraverso un riferimento debole.
    void _costruisci(const std::string& master, const std::string& titolo);
    void _costruisci_barra();
    void _costruisci_filtro();
    void _costruisci_elenco();
    void _lega_tasti();
    // Il clic destro: la riga sotto il puntatore entra nella selezione, poi il menu.
    void _lega_menu();
    // Un comando Tk che chiama fn finché il pannello c'è; sparisce con il riquadro.
    std::string _comando(std::function<void(PannelloElenco&)> fn);
    virtual void _azione_aggiorna() = 0;
    virtual void _azione_elimina() = 0;
    virtual void _azione_nuova_cartella() = 0;
    virtual void _azione_rinomina() = 0;
    // Il nome nuovo chiesto all'utente (assente: annullato); i controlli del nome qui.
    std::optional<std::string> _chiedi_nome(const std::string& titolo,
                                            const std::string& richiesta,
                                            const std::string& iniziale);
    // "locale" o "remoto": la chiave delle impostazioni del pannello.
    std::string _chiave = "pannello";
    // Mostra le voci (già ordinate) e poi chiama fatto(); un'altra chiamata prima
    // della fine annulla questa.
    void _mostra(std::vector<Voce> voci, std::function<void()> fatto);
    // Nessuna riga, e nessun riempimento in corso.
    void _svuota();

    std::vector<Voce> _voci;
    std::vector<Voce> _tutte;
    std::function<void()> _fatto_filtro;
    std::unique_ptr<Riempitore> _riempitore;
    std::vector<std::string> _comandi_menu;
};

}  // namespace ormeggio
