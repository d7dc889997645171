#pragma once
// Il modulo di accesso: sessioni salvate a sinistra, dati della connessione a destra.
// La connessione (sessions/accesso.h) si apre su un thread di lavoro che non tocca
// mai un widget: i valori del modulo sono presi sul thread dell'interfaccia quando
// il lavoro parte.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sessions/accesso.h"
#include "sessions/file_json.h"
#include "sessions/host_noti.h"
#include "sessions/profili.h"
#include "sessions/ssh/ssh.h"
#include "tk/tk.h"

namespace ormeggio {

// Un campo del modulo non valido; il messaggio è già tradotto.
class ErroreModulo : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thread: quello dell'interfaccia.
class LoginFrame : public std::enable_shared_from_this<LoginFrame> {
  public:
    using CallbackConnesso = std::function<void(
        std::shared_ptr<ssh::Connessione> client, std::shared_ptr<ssh::Sftp> sftp,
        const std::string& percorso_iniziale, const std::string& percorso_locale_iniziale,
        std::optional<std::string> sudo_password, std::optional<std::string> nome_profilo)>;

    // verifica_sudo prova la password di sudo sulla connessione appena aperta.
    static std::shared_ptr<LoginFrame> crea(const std::string& genitore,
                                            CallbackConnesso on_connesso,
                                            VerificaSudo verifica_sudo);
    ~LoginFrame();
    LoginFrame(const LoginFrame&) = delete;
    LoginFrame& operator=(const LoginFrame&) = delete;

    std::string percorso;  // il riquadro Tk
    CallbackConnesso on_connesso;
    VerificaSudo verifica_sudo;
    std::vector<Json> profili;
    std::optional<std::string> nome_profilo_corrente;

    std::unique_ptr<tk::Variabile> var_nome, var_host, var_porta, var_utente, var_password,
        var_chiave, var_percorso, var_percorso_locale, var_usa_sudo, var_sudo_password,
        var_salva_password;

    // Percorsi Tk dei widget.
    std::string lista_sessioni, entry_sudo, label_stato, btn_connetti, btn_annulla;
    std::string btn_nuovo, btn_elimina, btn_salva, btn_sfoglia_chiave, btn_sfoglia_locale;
    std::string barra_lista, barra_pulsanti;
    std::string entry_host, entry_utente, entry_password;
    std::vector<std::string> campi;  // ogni campo di testo, dove Invio connette

    void _popola_lista_sessioni();
    void _sessione_selezionata();
    void _carica_profilo(const Json& profilo);
    void _nuovo_profilo();
    Json _raccogli_profilo();  // ErroreModulo con il messaggio da mostrare
    // con_password: anche le password nel portachiavi (altrimenti restano com'erano);
    // rinomina: una descrizione cambiata sostituisce la sessione caricata, altrimenti
    // la si salva come una sessione nuova accanto a quella.
    bool _salva_profilo(bool con_password = true, bool rinomina = true);
    void _elimina_profilo();
    void _elimina_profilo_per_nome(const std::string& nome);
    void _connetti();
    // La stessa connessione di nuovo (i campi del modulo sono ancora quelli), ma con
    // le cartelle in cui l'utente era al posto di quelle iniziali.
    void riconnetti(const std::string& percorso_remoto, const std::string& percorso_locale);
    // Lascia il tentativo in corso: il modulo torna usabile, e una connessione che
    // arriva dopo si chiude senza mostrarsi.
    void _annulla_connessione();
    void _errore_connessione(const std::string& messaggio);
    // La domanda sulla chiave cambiata, sul thread UI: true solo con un "Sì" e il
    // modulo ancora in piedi.
    bool _chiedi_chiave_cambiata(const ssh::ChiaveHost& chiave, const VerificaChiave& verifica);
    void _aggiorna_stato_sudo();
    std::string _riga_sfoglia(const std::string& contenitore, const std::string& etichetta,
                              const tk::Variabile& var, int riga);
    // Restituisce il campo.
    std::string _riga(const std::string& contenitore, const std::string& etichetta,
                      const tk::Variabile& var, int riga, const std::string& mostra = "");
    // Il fuoco sul primo campo di accesso vuoto (host, utente, password), o su "Connetti".
    void fuoco_iniziale();
    // Invio nell'elenco delle sessioni: quella attiva, se non ancora scelta, poi connetti.
    void _connetti_da_elenco();
    void _scegli_chiave();
    void _scegli_cartella_locale();
    void _allinea_barre_pulsanti(const std::string& barra_lista, const std::string& barra_pulsanti);

    // Testo e colore della riga di stato.
    void _mostra_stato(const std::string& testo, const std::string& colore);
    bool _connessione_in_corso() const;

  private:
    LoginFrame() = default;
    std::optional<std::pair<std::string, std::string>> _cartelle_riconnessione;
    // Vero quando il tentativo che lo tiene è stato lasciato.
    std::shared_ptr<std::atomic<bool>> _tentativo;
    void _costruisci(const std::string& genitore);
    void _costruisci_sessioni();
    void _costruisci_campi(const std::string& modulo);
    void _costruisci_stato_e_pulsanti(const std::string& destra);
    void _lega_tasti();
    std::string _nuovo_widget(const std::string& genitore, const std::string& nome);
    // Un comando Tk che chiama il metodo finché il modulo c'è; sparisce con proprietario.
    tk::Obj _azione(void (LoginFrame::*metodo)(), const std::string& proprietario);
    void _comanda(const std::string& widget, void (LoginFrame::*metodo)());
    // I dati del modulo per il lavoro di connessione, presi sul thread UI.
    DatiConnessione _dati_connessione(const std::string& host, long long porta,
                                      const std::string& utente);
    // Le notizie del lavoro di connessione, ciascuna portata sul thread UI; da_salvare:
    // le password da mettere nel portachiavi ad accesso riuscito, e con quale nome.
    CallbackAccesso _notizie_connessione(
        std::shared_ptr<std::atomic<bool>> tentativo,
        std::optional<std::pair<std::string, PasswordProfilo>> da_salvare);
};

// Il testo della porta come intero decimale ("" vale 22); nullopt se non lo è.
std::optional<long long> leggi_porta(const std::string& testo);

// Per le unità del modulo (login_frame*.cpp).
namespace modulo_accesso {
// Senza spazi bianchi ai lati.
std::string rifila(const std::string& s);
// Un file modificato a mano può avere tipi sbagliati: si mostra quel che si può.
std::string campo_testo(const Json& p, const char* chiave, const std::string& predefinito);
}  // namespace modulo_accesso

}  // namespace ormeggio
