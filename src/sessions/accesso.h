#pragma once
// Il motore del modulo di accesso: apre la connessione con i dati del modulo,
// verificando la chiave dell'host prima di ogni credenziale, risolvendo l'alias
// di ~/.ssh/config e provando sudo una volta. Non conosce widget né Tk: parla con
// chi l'ha avviato solo attraverso le callback.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sessions/host_noti.h"
#include "sessions/ssh/ssh.h"

namespace ormeggio {

// Tutto ciò che il lavoro di connessione legge del modulo, preso sul thread UI.
struct DatiConnessione {
    std::string host;
    long long porta = 22;
    std::string utente;
    std::string chiave;
    std::string password;
    std::string percorso_remoto;
    std::string percorso_locale;
    std::string cartella_locale_predefinita;
    bool usa_sudo = false;
    std::string sudo_password;
    std::optional<std::string> nome_profilo;
};

// Una connessione riuscita e quello che serve per aprirci sopra il browser.
struct Connesso {
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<ssh::Sftp> sftp;
    std::string percorso_remoto;
    std::string percorso_locale;  // quella chiesta, o la predefinita se non esiste
    std::optional<std::string> sudo_password;
    std::optional<std::string> nome_profilo;
};

// La prova di sudo sulla connessione aperta: il testo dell'errore già tradotto, o
// nulla se sudo risponde. La dà chi costruisce il modulo (il motore remoto sta
// un piano sopra).
using VerificaSudo = std::function<std::optional<std::string>(
    std::shared_ptr<ssh::Connessione> client, std::shared_ptr<ssh::Sftp> sftp,
    const std::string& sudo_password)>;

// Tutte chiamate sul thread del lavoro: chi tocca widget passa al thread UI.
struct CallbackAccesso {
    // Un passo della connessione da mostrare (l'alias risolto, i salti).
    std::function<void(const std::string& testo)> stato;
    // La chiave dell'host non è quella registrata: true per accettarla. Il lavoro
    // aspetta la risposta a connessione chiusa.
    std::function<bool(const ssh::ChiaveHost& chiave, const VerificaChiave& verifica)>
        chiave_cambiata;
    VerificaSudo verifica_sudo;
    // Alla fine, una sola delle due.
    std::function<void(Connesso connesso)> connesso;
    std::function<void(const std::string& messaggio)> errore;
};

// Thread: uno di lavoro; ritorna dopo aver chiamato connesso o errore.
void accedi(const DatiConnessione& dati, const CallbackAccesso& callback);

}  // namespace ormeggio
