#pragma once
// La configurazione del client OpenSSH (~/.ssh/config e i file che include), letta
// come la legge ssh: blocchi Host con modelli (*, ?, !), Include, e per ogni parola
// chiave vale il primo valore trovato. Le parole chiave che non servono e i blocchi
// Match si saltano; un file illeggibile o malformato si salta per intero, con una
// riga su standard error.
#include <optional>
#include <string>
#include <vector>

#include "sessions/ssh/ssh.h"

namespace ormeggio {

// Ciò che la configurazione dice di un host.
struct HostConfigurato {
    std::string nome;  // come scritto dall'utente (l'alias)
    std::string host;  // HostName, o il nome stesso
    std::optional<int> porta;
    std::optional<std::string> utente;
    std::vector<std::string> chiavi;     // IdentityFile, nell'ordine, con ~ e %d non ancora espansi
    bool solo_identita = false;          // IdentitiesOnly
    std::optional<int> timeout_secondi;  // ConnectTimeout
    std::string alias_chiave;            // HostKeyAlias
    std::vector<std::string> file_host_noti;  // UserKnownHostsFile
    std::optional<std::string> salti;         // ProxyJump grezzo ("none" compreso)
};

// Un passo della catena: un salto o la destinazione finale, già risolto.
struct Tappa {
    std::string nome;  // come scritto (nel ProxyJump o nel modulo)
    std::string host;
    int porta = 22;
    std::optional<std::string> utente;  // assente: quello del modulo
    std::vector<std::string> chiavi;    // percorsi espansi
    bool solo_identita = false;
    std::string alias_chiave;
    std::vector<std::string> file_host_noti;  // espansi
};

struct Catena {
    std::vector<Tappa> salti;  // dal primo, raggiunto direttamente
    Tappa destinazione;
    std::optional<int> timeout_secondi;  // già limitato a 15
};

class ConfigSsh {
  public:
    // Legge il file (e gli Include); un file mancante dà una configurazione vuota.
    // casa: la cartella di ~ e dei percorsi relativi (casa/.ssh).
    static ConfigSsh leggi(const std::string& file, const std::string& casa);
    // ~/.ssh/config dell'utente.
    static ConfigSsh dell_utente();

    HostConfigurato cerca(const std::string& nome) const;
    // Non vuoto se la lettura si è fermata a un limite (Include troppo annidati o
    // troppi file): la configurazione è vuota e risolvi lo dà come errore.
    const std::string& errore() const { return _errore; }

    // La catena per raggiungere nome come la farebbe ssh: porta e utente dati dal
    // modulo vincono sulla configurazione. Errore (std::runtime_error) per un
    // ProxyJump che non si lascia leggere o una catena che gira in tondo.
    Catena risolvi(const std::string& nome, std::optional<int> porta,
                   const std::optional<std::string>& utente) const;

    struct Riga {
        std::string parola;  // minuscola
        std::vector<std::string> argomenti;
        // Vale se ogni gruppo di modelli corrisponde (Host annidati tramite Include).
        std::vector<std::vector<std::string>> condizioni;
        bool mai = false;  // dentro un blocco Match
    };

  private:
    std::vector<Riga> _righe;
    std::string _casa;
    std::string _errore;
};

// Completa i parametri di una connessione con la configurazione del nome in
// p.host: il modulo vince come la riga di comando di ssh (l'utente sempre, la
// chiave se data, la porta se non è 22). Un salto senza User usa l'utente locale,
// come ssh. Restituisce la catena risolta; errore come risolvi.
Catena applica_config(const ConfigSsh& c, ssh::ParametriConnessione& p);

// Vero se nome corrisponde alla lista di modelli di una riga Host.
bool corrisponde_host(const std::vector<std::string>& modelli, const std::string& nome);

// Espande ~ e i simboli %d %h %r %u %% di un IdentityFile.
std::string espandi_percorso(const std::string& p, const std::string& casa, const std::string& host,
                             const std::string& utente_remoto);

}  // namespace ormeggio
