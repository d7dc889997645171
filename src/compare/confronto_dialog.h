#pragma once
// La finestra con il risultato di un confronto: i file nuovi o modificati sul
// lato d'origine, ciascuno con la sua spunta, e sopra di loro, nei loro colori,
// i file non leggibili e quelli esclusi dalle regole. La stessa finestra serve
// le due direzioni; il trasferimento vero lo fa la callback del chiamante.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compare/tipi_confronto.h"

namespace ormeggio {

class FinestraConfronto : public std::enable_shared_from_this<FinestraConfronto> {
  public:
    // I percorsi relativi scelti, nell'ordine delle differenze, con le due
    // cartelle confrontate: il trasferimento va tra queste, non tra quelle che
    // i pannelli mostrano quando si preme il pulsante.
    using CallbackCarica =
        std::function<void(const std::vector<std::string>& percorsi_relativi,
                           const std::string& cartella_locale, const std::string& cartella_remota)>;
    // La lista dei modelli in vigore nella cartella remota dopo il salvataggio.
    using CallbackModelli = std::function<void(const Modelli& modelli)>;
    // Chi mostra le differenze di un file (percorso relativo) sopra la finestra
    // data; senza, il pulsante è spento.
    using CallbackDifferenze =
        std::function<void(const std::string& percorso_relativo, const std::string& genitore)>;

    // Apre la finestra (non modale) sopra master. verso_remoto: dal locale al
    // server (caricamento), altrimenti dal server al locale (scaricamento).
    // Senza on_modelli_cambiati la barra delle esclusioni non c'è. La finestra
    // si tiene in vita da sola finché è aperta; il puntatore restituito serve
    // solo a chi vuole guardarla.
    static std::shared_ptr<FinestraConfronto> crea(
        const std::string& master, std::vector<Differenza> differenze, CallbackCarica on_carica,
        std::string cartella_locale, std::string cartella_remota, bool verso_remoto = true,
        std::vector<Differenza> esclusi = {}, std::vector<Avviso> avvisi = {},
        Modelli modelli_esclusione = {}, CallbackModelli on_modelli_cambiati = {},
        CallbackDifferenze on_differenze = {});
    ~FinestraConfronto();
    FinestraConfronto(const FinestraConfronto&) = delete;
    FinestraConfronto& operator=(const FinestraConfronto&) = delete;

    // Se un file è un file di configurazione (per estensione o per nome).
    static bool _e_file_configurazione(std::string_view percorso);

    void _popola();
    void _click_riga(int y);
    // Spazio: scambia la spunta della riga col fuoco.
    void _commuta_riga_attiva();
    void _imposta_tutti(bool valore);
    void _deseleziona_categoria(const std::function<bool(std::string_view)>& predicato);
    void _modifica_esclusioni();
    void _carica();

    // La spunta di una differenza (falso per un percorso che non lo è).
    bool selezionato(const std::string& percorso) const;
    // La destinazione è più recente dell'origine (il server per un caricamento):
    // la riga parte senza spunta, nel suo colore, e lo stato lo dice.
    bool destinazione_piu_recente(const Differenza& d) const;
    // Mostra solo le righe il cui percorso contiene il testo (maiuscole o no).
    void _filtra(const std::string& testo);
    // "Mostra differenze" sulla riga col fuoco.
    void _mostra_differenze();
    CallbackDifferenze on_differenze;

    std::vector<Differenza> differenze;
    std::vector<Differenza> esclusi;
    std::vector<Avviso> avvisi;
    Modelli modelli_esclusione;
    std::string cartella_locale, cartella_remota;
    bool verso_remoto = true;
    CallbackCarica on_carica;
    CallbackModelli on_modelli_cambiati;

    // Percorsi Tk dei widget; quelli della barra delle esclusioni restano
    // vuoti quando la barra non c'è.
    std::string finestra, descrizione, tree;
    std::string btn_php, btn_json, btn_nascosti, btn_configurazione;
    std::string label_modelli, btn_modifica;
    std::string btn_seleziona, btn_deseleziona, btn_annulla, btn_azione;
    std::string entry_filtro, btn_differenze;

  private:
    FinestraConfronto() = default;
    void _costruisci(const std::string& master);
    void _costruisci_descrizione(const std::string& corpo);
    // Le parti della finestra; ciascuna restituisce il suo riquadro.
    std::string _costruisci_pulsanti(const std::string& corpo);
    void _costruisci_barra_esclusioni(const std::string& corpo);
    std::string _costruisci_filtri(const std::string& corpo);
    std::string _costruisci_ricerca(const std::string& corpo);
    std::string _costruisci_elenco(const std::string& corpo);
    // Un comando Tk che chiama fn finché la finestra c'è; sparisce con proprietario.
    std::string _azione(std::function<void(FinestraConfronto&)> fn,
                        const std::string& proprietario);
    void _mostra_avvisi();
    void _mostra_esclusi();
    // Riscrive il segno di spunta di una riga senza ridisegnare l'elenco.
    void _aggiorna_riga(size_t indice);
    void _imposta(size_t indice, bool valore);

    std::vector<char> _selezionati;  // parallelo a differenze
    std::string _filtro;
    std::unordered_map<std::string, size_t> _indice;
};

}  // namespace ormeggio
