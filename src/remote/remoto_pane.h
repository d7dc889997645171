#pragma once
// Il pannello di destra: una cartella del server come tabella, la navigazione
// e le azioni sul server. Il lavoro remoto sta nel motore (Remoto) e gira su
// thread di lavoro; qui si chiedono le cose, si avvisa chi ospita il pannello
// (occupato / libero) e si mostrano i risultati.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/pannello_elenco.h"
#include "remote/remoto.h"

namespace ormeggio {

class RemotoPane : public PannelloElenco {
  public:
    using CallbackOccupato = std::function<void(const std::string& messaggio)>;
    using CallbackLibero =
        std::function<void(const std::optional<std::string>& messaggio, const std::string& colore)>;

    // Costruisce il pannello dentro master ed elenca subito la cartella iniziale.
    static std::shared_ptr<RemotoPane> crea(const std::string& master,
                                            std::shared_ptr<ssh::Connessione> client,
                                            std::shared_ptr<ssh::Sftp> sftp,
                                            const std::string& percorso_iniziale,
                                            std::optional<std::string> sudo_password,
                                            CallbackOccupato on_occupato = {},
                                            CallbackLibero on_libero = {});

    // Il motore: connessione, canale SFTP, sudo, comandi ed elenchi.
    std::shared_ptr<Remoto> motore;

    void vai_a(const std::string& percorso) override;
    void aggiorna(const std::optional<std::string>& messaggio_finale = std::nullopt,
                  const std::string& colore_finale = "black");
    // collegamenti: il percorso è stato risolto attraverso questi (lo dice la riga di stato).
    void _applica_navigazione(const std::string& percorso, VociElencate voci,
                              std::optional<Identita> identita,
                              const std::optional<std::string>& collegamenti = std::nullopt);
    bool _forse_collegamento(const std::string& destinazione) const;
    void _popola_tree(VociElencate voci,
                      const std::optional<std::string>& messaggio_finale = std::nullopt,
                      const std::string& colore_finale = "black",
                      std::optional<Identita> identita = std::nullopt);
    // La cartella mostrata com'era quando è stata elencata: un cambio ricorsivo della
    // cartella corrente tocca solo lei. Assente se non si è potuto sapere.
    std::optional<Identita> identita_cartella;
    // Le righe selezionate con la loro identità; senza selezione avvisa e restituisce assente.
    std::optional<std::vector<VoceScelta>> _voci_scelte();
    // I nomi (non i percorsi) delle righe selezionate che sono cartelle.
    std::vector<std::string> _cartelle_selezionate() const;

    // --- permessi e proprietà (con sudo se la sessione lo usa) ---
    void imposta_permessi_selezione(unsigned modo);
    void imposta_permessi_cartella_corrente(unsigned modo);
    void imposta_600_selezione();
    void imposta_proprietario_selezione();
    void ripristina_permessi();
    bool _conferma_se_pericoloso(unsigned modo, const std::string& dove);
    void _esegui_chmod(std::vector<VoceScelta> voci, unsigned modo, bool ricorsivo = true);
    void _esegui_chown(std::vector<VoceScelta> voci, const std::string& proprietario);
    void _chmod_completato(const std::vector<std::string>& errori, const Lavoro& lavoro);
    void _chown_completato(const std::vector<std::string>& errori, const Lavoro& lavoro);

    // --- cartella nuova (attributi del genitore) e rinomina senza sostituire ---
    void nuova_cartella();
    void rinomina_selezione();
    void _operazione_completata(const std::optional<std::string>& errore,
                                const std::string& titolo, const std::string& riuscito);

    // --- eliminazione ---
    void elimina_selezione();
    void _eliminazione_completata(const std::vector<std::string>& errori, size_t totale,
                                  const Lavoro& lavoro);

    CallbackOccupato _on_occupato;
    CallbackLibero _on_libero;
    // Chi ospita il pannello e segue i lavori lunghi (conteggi e "Annulla"): con il
    // messaggio quando il lavoro comincia, senza quando è finito. Senza chi segue:
    // solo occupato/libero.
    std::function<void(std::shared_ptr<Lavoro>, const std::optional<std::string>& messaggio)>
        _on_lavoro;
    bool _richiesta_attuale(unsigned long richiesta) const { return richiesta == _richieste; }
    // Un elenco chiesto e non ancora mostrato per intero: quello in vista può essere
    // di prima dell'ultimo lavoro.
    bool elenco_in_corso() const { return _consegnata != _richieste || riempimento_in_corso(); }
    unsigned long _consegnata = 0;

  private:
    RemotoPane() = default;
    void _azione_aggiorna() override { aggiorna(); }
    void _azione_elimina() override { elimina_selezione(); }
    void _azione_nuova_cartella() override { nuova_cartella(); }
    void _azione_rinomina() override { rinomina_selezione(); }
    // Un lavoro sul server: occupato con il messaggio, il corpo su un thread,
    // il risultato consegnato al thread dell'interfaccia se il pannello c'è ancora.
    // Con un lavoro, chi ospita ne mostra l'avanzamento e lo può annullare.
    void _lavoro_remoto(const std::string& messaggio,
                        std::function<std::function<void(RemotoPane&)>(Remoto&)> corpo,
                        std::shared_ptr<Lavoro> lavoro = nullptr);
    // Ogni richiesta di elenco ha un numero; vince l'ultima chiesta, non l'ultima
    // arrivata: un risultato tardivo di una richiesta precedente si scarta.
    unsigned long _richieste = 0;
    void _lavoro(std::function<void(std::weak_ptr<RemotoPane>, unsigned long)> corpo);
};

}  // namespace ormeggio
