#pragma once
// Il motore del pannello remoto: possiede la connessione, il canale SFTP e la
// password di sudo della sessione; esegue i comandi (l'unico punto che apre
// canali exec), le interrogazioni e le operazioni sui file, e l'elenco delle
// cartelle. Nessun widget: si chiama dai thread di lavoro.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/avanzamento.h"
#include "remote/agente.h"
#include "remote/operazioni_server.h"
#include "remote/proprietari.h"
#include "remote/voce.h"
#include "sessions/ssh/ssh.h"

namespace ormeggio {

// (uscita, errore, codice): successo è esattamente errore assente.
struct RisultatoComando {
    std::string uscita;                 // vuota se il comando è fallito
    std::optional<std::string> errore;  // mai vuoto quando presente
    std::optional<int> codice;          // assente: non partito, non letto o scaduto
};

// Proprietario, gruppo e modo (ottale come lo stampa stat %a) di un percorso.
struct Attributi {
    std::string proprietario;
    std::string gruppo;
    std::string modo;
    bool vuoti() const { return proprietario.empty() && gruppo.empty() && modo.empty(); }
    bool operator==(const Attributi&) const = default;
};

using TestoErrore = std::optional<std::string>;  // assente: riuscito

// Sedici cifre esadecimali casuali: segni che nessun nome di file può imitare
// (il prompt di sudo, i separatori degli esiti nei comandi raggruppati).
std::string segno_casuale();
using RisultatoElenco = std::pair<VociElencate, TestoErrore>;

class Remoto {
  public:
    static constexpr int _TIMEOUT_COMANDO_SECONDI = 30;
    // Uscita di un comando che risponde con una riga (stat, id, sha256sum).
    static constexpr size_t _USCITA_BREVE = 64 * 1024;
    // Formato di find -printf, con le sequenze \t e \0 scritte per find. I record
    // finiscono con NUL, che un nome non può contenere: un nome con un a capo non
    // può spezzarsi in una riga che sembri un'altra voce.
    // Dispositivo e inode in fondo: l'identità con cui ogni operazione tocca la voce.
    static constexpr const char* _FORMATO_FIND = "%f\\t%y\\t%m\\t%u\\t%g\\t%s\\t%T@\\t%D\\t%i\\0";

    Remoto(std::shared_ptr<ssh::Connessione> client, std::shared_ptr<ssh::Sftp> sftp,
           std::optional<std::string> sudo_password);
    Remoto(const Remoto&) = delete;
    Remoto& operator=(const Remoto&) = delete;

    const std::shared_ptr<ssh::Connessione> client;
    const std::shared_ptr<ssh::Sftp> sftp;
    const std::optional<std::string> sudo_password;  // vuota conta come presente

    // --- esecuzione dei comandi ---
    // `comando` è già quotato; sotto sudo la prima parola è il programma (vedi in_shell).
    // timeout in secondi, 0 = _TIMEOUT_COMANDO_SECONDI; ogni attesa ne è limitata.
    // massimo: byte di uscita più errori oltre i quali il comando è un errore.
    RisultatoComando _esegui(const std::string& comando, bool con_sudo = true, double timeout = 0,
                             const std::optional<std::string>& nota = {},
                             size_t massimo = ssh::USCITA_MASSIMA_COMANDO);
    // Come _esegui, ma l'uscita resta in byte (i nomi dei file non sono per forza UTF-8).
    RisultatoComando _esegui_grezzo(const std::string& comando, bool con_sudo, double timeout,
                                    const std::optional<std::string>& nota,
                                    size_t massimo = ssh::USCITA_MASSIMA_COMANDO);
    TestoErrore _comando_con_sudo(const std::string& comando, double timeout = 0,
                                  const std::optional<std::string>& nota = {});
    std::pair<std::string, TestoErrore> esegui_lettura(const std::string& comando,
                                                       double timeout = 0);
    bool sudo_disponibile() const { return sudo_password.has_value(); }
    // Prova la password di sudo con un comando che non fa nulla: assente se sudo
    // funziona (o non è chiesto), altrimenti il messaggio per l'utente.
    TestoErrore verifica_sudo();

    // --- interrogazioni e operazioni su un percorso (sudo se c'è) ---
    std::optional<Attributi> attributi_di(const std::string& percorso);
    // ("cartella" | "file" | assente = non esiste, errore)
    std::pair<std::optional<std::string>, TestoErrore> tipo_di(const std::string& percorso);
    std::optional<std::string> utente_ssh();
    // (SHA-256 esadecimale, errore)
    std::pair<std::optional<std::string>, TestoErrore> impronta(const std::string& percorso);
    TestoErrore sostituisci(const std::string& temporaneo, const std::string& destinazione);
    TestoErrore copia_con_sudo(const std::string& origine, const std::string& destinazione);
    // Chi è la voce al percorso, senza seguire un collegamento finale: con sudo da
    // find (dispositivo e inode), senza da SFTP (il tipo soltanto). Assente se non si sa.
    std::optional<Identita> identita_di(const std::string& percorso);

    // --- elenco di una cartella ---
    // find (con sudo se c'è), altrimenti SFTP; l'ordine è quello del server.
    RisultatoElenco elenco(const std::string& percorso) { return _elenco(percorso); }
    RisultatoElenco _elenco(const std::string& percorso);
    RisultatoElenco _elenco_con_find(const std::string& percorso);
    // Tutto l'albero sotto una cartella in un comando solo (find, con sudo se c'è), in
    // ordine dall'alto: ogni cartella prima del suo contenuto. Il nome di ogni voce è
    // il suo percorso relativo. Nessun ripiego su SFTP: errore se find non va.
    RisultatoElenco elenco_albero(const std::string& percorso);
    std::vector<Voce> _voci_da_sftp(std::vector<ssh::VoceSftp> attributi);

    MappaRemota _proprietari;

    // Permessi prima dell'ultimo cambio riuscito (percorso, bit 0777), per "Reverse".
    struct Fotografia : std::vector<std::pair<std::string, unsigned>> {
        using vector::vector;
        // L'identità di ogni voce, nello stesso ordine: il ripristino tocca solo voci
        // che sono ancora quelle fotografate.
        std::vector<Identita> identita;
    };
    std::atomic<std::shared_ptr<const Fotografia>> _ultimo_snapshot_permessi;

    // --- l'agente sul server ---
    // Le operazioni privilegiate tipate (operazioni_server.h): l'unica porta dei lavori.
    OperazioniServer& operazioni() { return *_operazioni; }
    // Avviato al primo uso (con sudo se la sessione lo usa) e tenuto per la
    // connessione. Assente se non parte: errore, se dato, dice perché.
    std::shared_ptr<Agente> agente(std::string* errore = nullptr);
    // Un'operazione dell'agente, con una riga nel registro (descrizione al posto
    // del comando). Senza agente: codice assente e il motivo come guasto.
    RispostaAgente chiedi_agente(const std::vector<std::string>& argomenti,
                                 const std::string& descrizione,
                                 const std::optional<std::string>& nota = {},
                                 double timeout = 0, const Agente::Segui& segui = {});
    // Proprietario, gruppo e modo di molte voci (operazioni().attributi): un errore per
    // voce fallita ("percorso: motivo"), nell'ordine. Molte voci in al più quattro
    // richieste insieme. Annullato: solo i fallimenti veri arrivati prima.
    std::vector<std::string> attributi_molti(const std::vector<VoceDaCambiare>& voci,
                                             Lavoro* lavoro = nullptr);
    // Quante voci ci sono negli alberi (le partenze comprese), con un find solo (con
    // sudo se c'è); senza_collegamenti: quelle che un cambio di permessi tocca.
    // Assente se find non va.
    std::optional<uint64_t> conta_voci(const std::vector<std::string>& percorsi,
                                       bool senza_collegamenti);

  private:
    std::unique_ptr<OperazioniServer> _operazioni;
    std::mutex _mutex_agente;
    std::shared_ptr<Agente> _agente;
    std::optional<std::string> _errore_agente;

    // Quanto attendere il prompt di sudo prima di chiudere l'ingresso del comando.
    static constexpr std::chrono::milliseconds _ATTESA_PROMPT{2000};
    bool _dai_password(ssh::Canale& canale, const std::string& prompt,
                       std::chrono::milliseconds attesa);

    std::atomic<std::shared_ptr<const std::string>> _utente_ssh;
};

}  // namespace ormeggio
