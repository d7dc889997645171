#pragma once
// Il browser: pannello locale e pannello remoto affiancati, la colonna dei
// trasferimenti fra i due e quella dei permessi a destra, la barra in alto con
// lo stato, l'indicatore di lavoro e il segno di sudo, e sotto la riga delle
// esclusioni in vigore per la cartella remota.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/avanzamento.h"
#include "browser/esito.h"
#include "compare/tipi_confronto.h"
#include "sessions/ssh/ssh.h"
#include "tk/tk.h"

namespace ormeggio {

class LocalPane;
class RemotoPane;
class Trasferimenti;
class FinestraConfronto;

// Thread: quello dell'interfaccia, salvo dove un metodo dice altro.
class BrowserFrame : public std::enable_shared_from_this<BrowserFrame> {
  public:
    static constexpr size_t _LUNGHEZZA_RIGA_ESCLUSIONI = 110;

    static std::shared_ptr<BrowserFrame> crea(
        const std::string& master, std::shared_ptr<ssh::Connessione> client,
        std::shared_ptr<ssh::Sftp> sftp, const std::string& percorso_iniziale,
        const std::optional<std::string>& percorso_locale_iniziale,
        std::optional<std::string> sudo_password, std::optional<std::string> nome_profilo,
        std::function<void()> on_disconnetti);
    ~BrowserFrame();
    BrowserFrame(const BrowserFrame&) = delete;
    BrowserFrame& operator=(const BrowserFrame&) = delete;

    void _operazione_iniziata(const std::optional<std::string>& messaggio = std::nullopt);
    void _operazione_finita(const std::optional<std::string>& messaggio = std::nullopt,
                            const std::string& colore = "black");
    void _stato(const std::string& testo, const std::string& colore = "black");
    // Un lavoro lungo: "Annulla" in vista e l'avanzamento nella riga di stato, letto
    // dai contatori del lavoro al più dieci volte al secondo. abbandonabile: un lavoro
    // che non cambia niente (l'analisi), che l'annullamento chiude subito senza
    // aspettarlo.
    void _segui_lavoro(std::shared_ptr<Lavoro> lavoro, const std::string& messaggio,
                       bool abbandonabile = false);
    // Il lavoro seguito è finito: "Annulla" sparisce.
    void _lavoro_finito();
    void _annulla();
    void _mostra_avanzamento();
    std::shared_ptr<Lavoro> lavoro_in_corso() const { return _lavoro; }
    std::vector<std::string> esclusioni_effettive() const;
    void _aggiorna_riga_esclusioni();
    void _modifica_esclusioni();
    void _allinea_pannelli_laterali();
    // Registra le cartelle correnti nella sessione salvata.
    void salva_ultimi_percorsi();
    // Larghezze delle colonne e posizione del divisore, nelle impostazioni.
    void salva_disposizione();
    void _ripristina_colonne();
    bool _divisore_ripristinato = false;
    // Il "Carico …" dell'ultimo elenco remoto: a elenco finito si sostituisce, se è
    // ancora lui in vista (non l'esito di un lavoro arrivato nel frattempo).
    std::string _testo_elenco;

    // Azioni dei pulsanti che arrivano con le loro pipeline.
    void _carica_selezione();
    void _upload_completato(const std::vector<Esito>& esiti);
    void _scarica_selezione();
    void _download_completato(const std::vector<std::string>& errori);
    void _analizza();
    void _analizza_remoto_locale();
    void _analisi_completata(std::vector<Differenza> differenze, std::vector<Avviso> avvisi,
                             bool verso_remoto, const std::string& locale,
                             const std::string& remoto);
    void _rianalizza_con_esclusioni(const Modelli& modelli);
    // I file scelti nel confronto, fra le due cartelle confrontate.
    void _carica_da_confronto(const std::vector<std::string>& percorsi_relativi,
                              const std::string& base_locale, const std::string& base_remota);
    void _scarica_da_confronto(const std::vector<std::string>& percorsi_relativi,
                               const std::string& base_locale, const std::string& base_remota);

    // Il testo della riga delle esclusioni per una lista di modelli.
    static std::string testo_riga_esclusioni(const std::vector<std::string>& modelli);

    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<ssh::Sftp> sftp;
    std::optional<std::string> nome_profilo;
    std::function<void()> on_disconnetti;
    // "Riconnetti" dopo una connessione persa: la stessa sessione, le stesse cartelle.
    std::function<void()> on_riconnetti;
    // La connessione è caduta: una riga nella lingua del programma, le azioni in
    // grigio, "sudo attivo" nascosto e "Riconnetti" in vista.
    void _connessione_persa();
    bool connessione_persa() const { return _persa; }
    // L'esito della verifica dei file rimasti in sospeso da una connessione caduta
    // (vuoto se non ce n'erano).
    std::string _esito_sospesi;
    std::vector<std::string> esclusioni;
    std::shared_ptr<LocalPane> pannello_locale;
    std::shared_ptr<RemotoPane> pannello_remoto;
    // Il motore dei trasferimenti della sessione (cartella privata compresa).
    std::shared_ptr<Trasferimenti> trasferimenti;

    // Percorsi Tk dei widget.
    std::string percorso;  // il riquadro del browser
    std::string progress, label_stato, label_esclusioni, label_sudo, btn_disconnetti, btn_annulla,
        btn_riconnetti;
    std::string _frame_centro, _frame_permessi;
    std::string divisore;  // il ttk::panedwindow fra le due metà
    std::string btn_carica, btn_scarica, btn_analizza, btn_analizza_remoto;
    // Pulsanti della colonna dei permessi, dall'alto.
    std::vector<std::string> pulsanti_permessi;
    bool occupato() const { return _occupato; }
    // L'ultima finestra di confronto aperta da questo browser (per chi la vuole guardare).
    std::weak_ptr<FinestraConfronto> ultimo_confronto;

  private:
    BrowserFrame() = default;
    void _costruisci(const std::string& master, const std::string& percorso_iniziale,
                     const std::optional<std::string>& percorso_locale_iniziale,
                     const std::optional<std::string>& sudo_password);
    void _colonna_centro();
    void _colonna_permessi();
    void _avvia_analisi(bool verso_remoto);
    bool _occupato = false;
    std::shared_ptr<Lavoro> _lavoro;
    std::string _messaggio_lavoro;
    std::optional<Misura> _misura;
    bool _abbandonabile = false;
    bool _persa = false;
};

}  // namespace ormeggio
