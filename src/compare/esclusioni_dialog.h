#pragma once
// La finestra che mostra e cambia i modelli di esclusione: la lista generale,
// quella di un sito (con i generali in grigio, non modificabili) o una lista data.
// Salva attraverso le liste delle impostazioni; fino a "Salva" nulla è scritto.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compare/tipi_confronto.h"
#include "tk/tk.h"

namespace ormeggio {

// In parole, dove vale un modello.
std::string _spiegazione(std::string_view modello);

class FinestraEsclusioni : public std::enable_shared_from_this<FinestraEsclusioni> {
  public:
    using CallbackSalvate = std::function<void(const Modelli& modelli)>;

    // Apre la finestra sopra master. Senza sito (o con un sito vuoto) si modifica
    // la lista generale, altrimenti quella del sito; senza modelli si parte dalla
    // lista salvata. La finestra si tiene in vita da sola finché è aperta; il
    // puntatore restituito serve solo a chi vuole guardarla.
    static std::shared_ptr<FinestraEsclusioni> crea(const std::string& master,
                                                    std::optional<Modelli> modelli = std::nullopt,
                                                    CallbackSalvate on_salvate = {},
                                                    std::optional<std::string> sito = std::nullopt);
    ~FinestraEsclusioni();
    FinestraEsclusioni(const FinestraEsclusioni&) = delete;
    FinestraEsclusioni& operator=(const FinestraEsclusioni&) = delete;

    // I modelli modificabili (le righe non "generale"), nell'ordine mostrato.
    Modelli modelli() const;

    void _popola(const Modelli& modelli);
    void _aggiungi();
    void _togli();
    void _ripristina();
    void _salva();

    std::optional<std::string> sito;  // chiave del sito; assente: lista generale
    CallbackSalvate on_salvate;
    std::unique_ptr<tk::Variabile> var_nuovo;

    // Percorsi Tk dei widget.
    std::string finestra, tree, entry_nuovo, label_intro, label_aiuto;
    std::string btn_aggiungi, btn_togli, btn_ripristina, btn_salva, btn_annulla;

  private:
    FinestraEsclusioni() = default;
    void _costruisci(const std::string& master, const std::optional<Modelli>& modelli);
    // Le parti della finestra; ciascuna restituisce il suo riquadro.
    void _costruisci_intro(const std::string& corpo);
    std::string _costruisci_pulsanti(const std::string& corpo);
    int _costruisci_aiuto(const std::string& corpo);
    std::string _costruisci_nuovo(const std::string& corpo);
    std::string _costruisci_elenco(const std::string& corpo);
    // Un comando Tk che chiama il metodo finché la finestra c'è; sparisce con proprietario.
    std::string _azione(void (FinestraEsclusioni::*metodo)(), const std::string& proprietario);
    void _inserisci(const std::string& modello, const std::string& spiegazione,
                    const std::string& etichetta);
};

}  // namespace ormeggio
