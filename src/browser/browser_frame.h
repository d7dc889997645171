#pragma once
// Il browser: pannello locale e pannello remoto affiancati, la colonna dei
// trasferimenti fra i due e quella dei permessi a destra, la barra in alto con
// lo stato, l'indicatore di lavoro e il segno di sudo, e sotto la riga delle
// esclusioni in vigore per la cartella remota.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/avanzamento.h"
#include "browser/esito.h"
#include "compare/tipi_confronto.h"
#include "sessions/ssh/ssh.h"
#include "tk/tk.h"

namespace ormeggio {

class LocalPane;
class Modifiche;
struct EventoModifica;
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
    // La larghezza del browser con le colonne compatte e il nome al minimo in ogni pannello.
    int larghezza_desiderata();
    void _ripristina_colonne();
    bool _divisore_ripristinato = false;
    // Il "Carico …" dell'ultimo elenco remoto: a elenco finito si sostituisce, se è
    // ancora lui in vista (non l'esito di un lavoro arrivato nel frattempo).
    std::string _testo_elenco;

    // Azioni dei pulsanti che arrivano con le loro pipeline.
    void _carica_selezione();
    std::map<std::string, Atteso> _come_elencati(const std::vector<std::string>& selezionati,
                                                 const std::string& destinazione) const;
    // lavoro: quello in cui il caricamento ha tenuto le voci sostituite (vuoto: nessuno).
    void _upload_completato(const std::vector<Esito>& esiti, const std::string& lavoro = {});
    // Le voci che un caricamento sostituisce si tengono per annullarlo (impostazioni).
    bool _conserva_versioni() const;
    // "Annulla caricamento": il lavoro dato, o (vuoto) la scelta fra gli ultimi.
    void annulla_caricamento(const std::string& lavoro = {});
    // I lavori tenuti dei caricamenti di questa finestra, dal più vecchio: il menu
    // offre di annullare il più recente di questi prima di quelli di altri (lo
    // stesso account sul server può servire più persone).
    std::vector<std::string> _lavori_miei;
    // Le differenze di testo fra un file locale e quello sul server, in una finestra
    // sopra genitore; la lettura su un thread.
    void _mostra_differenze_file(const std::string& locale, const std::string& remoto,
                                 bool c_e_locale, bool c_e_remoto, const std::string& genitore);
    // Alla connessione, in sottofondo: via i lavori tenuti oltre i limiti.
    void _sfoltisci_versioni();
    void _scarica_selezione();
    void _download_completato(const std::vector<std::string>& errori);
    void _analizza();
    void _analizza_remoto_locale();
    void _analisi_completata(std::vector<Differenza> differenze, std::vector<Avviso> avvisi,
                             bool verso_remoto, const std::string& locale,
                             const std::string& remoto);
    void _rianalizza_con_esclusioni(const Modelli& modelli);
    // I file scelti nel confronto, fra le due cartelle confrontate.
    // attesi: ciò che l'analisi ha visto sul server, per percorso relativo.
    void _carica_da_confronto(const std::vector<std::string>& percorsi_relativi,
                              const std::string& base_locale, const std::string& base_remota,
                              std::shared_ptr<const std::map<std::string, Atteso>> attesi = {});
    void _scarica_da_confronto(const std::vector<std::string>& percorsi_relativi,
                               const std::string& base_locale, const std::string& base_remota,
                               std::shared_ptr<const std::map<std::string, Atteso>> attesi = {});

    // --- Modifica (F4) e Visualizza (F3) di un file del server nel proprio editor ---
    std::shared_ptr<Modifiche> modifiche;
    void _prepara_modifiche(const std::string& barra);
    void _modifica_selezione(bool sola_lettura);
    void _evento_modifica(const EventoModifica& e);
    // La domanda di un file cambiato sul server dopo l'apertura (non modale).
    void _chiedi_conflitto(unsigned long id, const std::string& percorso_remoto);
    void _mostra_differenze(unsigned long id, const std::string& percorso_remoto);
    // La finestra dei file in modifica, da cui si termina una modifica.
    void mostra_modifiche();
    void _aggiorna_modifiche();
    std::string btn_modifiche, finestra_modifiche, tree_modifiche;
    // Fine di tutte le modifiche (disconnessione, uscita): vero se bisogna aspettare
    // un caricamento, e allora poi() arriva sul thread dell'interfaccia a fine lavoro.
    bool chiudi_modifiche(std::function<void()> poi);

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
    std::string _frame_centro, _frame_permessi, _interno_permessi;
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
    std::string _costruisci_barra(const std::optional<std::string>& sudo_password);
    std::string _costruisci_pannelli(const std::string& percorso_iniziale,
                                     const std::optional<std::string>& percorso_locale_iniziale,
                                     const std::optional<std::string>& sudo_password);
    void _menu_contestuali();
    void _ripristina_divisore();
    // La connessione guardata due volte al secondo, e i resti dei lavori caduti.
    void _sorveglia_connessione();
    void _colonna_centro();
    void _colonna_permessi();
    // Il trascinamento della selezione fra i due pannelli.
    void _trascinamento();
    void _avvia_analisi(bool verso_remoto);
    bool _occupato = false;
    std::shared_ptr<Lavoro> _lavoro;
    std::string _messaggio_lavoro;
    std::optional<Misura> _misura;
    bool _abbandonabile = false;
    bool _persa = false;
};

}  // namespace ormeggio
