#pragma once
// Client SSH/SFTP: una connessione condivisa da più thread; un solo thread di rete
// possiede la sessione e serve ogni canale a turno (motore.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ormeggio::ssh {

// Ogni errore porta un testo non vuoto (quello della libreria, se c'è).
class Errore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Limiti contro un server che risponde senza fine: oltre, un errore e non altra memoria.
// Voci di un elenco SFTP di una cartella.
constexpr size_t VOCI_MASSIME_ELENCO = 1'000'000;
// Byte di uscita più errori di un comando (ogni lettore può chiederne meno).
constexpr size_t USCITA_MASSIMA_COMANDO = size_t(256) << 20;
// Byte dei nomi di un elenco SFTP: un nome non ha limiti nel protocollo, e un
// milione di nomi lunghi peserebbe più di ogni elenco vero.
constexpr size_t BYTE_MASSIMI_ELENCO = size_t(64) << 20;
// Livelli di cartelle sotto il punto di partenza di un cammino o di una rimozione.
constexpr size_t PROFONDITA_MASSIMA = 1024;

// Aggiunge dati in coda a testo, che non supererà massimo byte (chi chiama lo
// controlla prima). La capacità cresce a passi di massimo / 2^k: un'uscita che
// arriva al limite costa, nel momento della copia, al più una volta e mezza il
// limite, non il limite più il raddoppio oltre.
inline void aggiungi_entro(std::string& testo, std::string_view dati, size_t massimo) {
    const size_t serve = testo.size() + dati.size();
    if (serve > testo.capacity() && serve <= massimo) {
        size_t passo = massimo;
        while (passo / 2 >= serve && passo / 2 >= 2 * testo.capacity()) passo /= 2;
        testo.reserve(passo);
    }
    testo.append(dati);
}

// Chiave dell'host come il server l'ha mostrata nello scambio delle chiavi.
struct ChiaveHost {
    std::string host;  // come scritto dall'utente
    int porta = 22;
    std::string tipo;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string blob;  // chiave pubblica nel formato del protocollo, byte grezzi
    // Se non vuoto, i known_hosts dell'utente da leggere al posto di ~/.ssh/known_hosts
    // (UserKnownHostsFile della configurazione).
    std::vector<std::string> file_noti;
};

// Decide se proseguire con quella chiave: chiamata sul thread che connette, dopo lo
// scambio delle chiavi e prima che parta qualsiasi credenziale.
using VerificaHost = std::function<bool(const ChiaveHost&)>;

// Gli algoritmi di chiave dell'host da proporre nello scambio delle chiavi, separati
// da virgole, per la chiave senza tipo né blob (host, porta e file): vuoto, l'ordine
// di libssh. Così si chiedono per primi i tipi già noti, come fa ssh.
using AlgoritmiHost = std::function<std::string(const ChiaveHost&)>;

// La verifica ha rifiutato la chiave dell'host: nessuna credenziale è partita.
class ChiaveHostRifiutata : public Errore {
public:
    using Errore::Errore;
};

// Un host di passaggio (ProxyJump): si autentica solo con chiavi o con l'agente.
struct Salto {
    std::string nome;  // come l'utente lo conosce, per i messaggi
    std::string host;
    int porta = 22;
    std::string utente;
    std::vector<std::string> chiavi;  // file di chiavi senza passphrase, in ordine
    bool solo_identita = false;       // niente agente
    std::string alias_chiave;         // nome con cui cercarne la chiave fra i noti
    std::vector<std::string> file_host_noti;  // vedi ChiaveHost::file_noti
};

struct ParametriConnessione {
    std::string host;
    int porta = 22;
    std::string utente;
    std::optional<std::string> password;    // anche per keyboard-interactive
    std::string chiave;                     // file della chiave privata, vuoto se assente
    std::optional<std::string> passphrase;  // della chiave
    int timeout_connessione_secondi = 15;   // per l'intera catena di salti
    VerificaHost verifica_host;  // vuota: ogni chiave è accettata; vale per ogni salto
    AlgoritmiHost algoritmi_host;  // vuota: l'ordine di libssh; vale per ogni salto
    // Dopo la chiave e l'agente: chiavi della configurazione; una che chiede una
    // passphrase si salta.
    std::vector<std::string> chiavi_config;
    bool solo_identita = false;  // IdentitiesOnly: l'agente non si usa
    std::string alias_chiave;    // HostKeyAlias
    std::vector<std::string> file_host_noti;  // vedi ChiaveHost::file_noti
    // Si raggiunge l'host passando per questi, nell'ordine, con un canale
    // direct-tcpip sull'uno verso il successivo.
    std::vector<Salto> salti;
    bool e_salto = false;  // interno: la sessione di un salto
};

// Un errore di un salto o della tappa raggiunta tramite salti: tappa è il nome del
// salto (o della destinazione) dove la catena si è fermata.
class ErroreTappa : public Errore {
public:
    ErroreTappa(std::string tappa_, const std::string& testo, bool salto_)
        : Errore(testo), tappa(std::move(tappa_)), salto(salto_) {}
    std::string tappa;
    bool salto;  // un salto, non la destinazione
};

class Connessione;

// Un canale exec: un comando, senza pseudo-terminale.
class Canale {
public:
    virtual ~Canale() = default;
    // Scrive sullo standard input (tutto) e svuota.
    virtual void scrivi(std::string_view dati) = 0;
    // Chiude il lato di scrittura: il comando vede la fine dello standard input.
    virtual void chiudi_scrittura() = 0;
    // Legge standard output e standard error fino alla fine, insieme (nessuno dei due
    // può bloccare l'altro); ogni attesa di nuovi dati è limitata a timeout. Errore
    // allo scadere, se la connessione cade o se i due insieme superano massimo byte.
    virtual void leggi_tutto(std::string& uscita, std::string& errori,
                             std::chrono::milliseconds timeout,
                             size_t massimo = USCITA_MASSIMA_COMANDO) = 0;
    // Attende che arrivi qualcosa oltre i visti byte già arrivati (uscita più errori),
    // o la fine dei dati, al massimo timeout; copia in uscita ed errori tutto ciò che è
    // arrivato finora, che resta per leggi_tutto. Vero se i dati sono finiti.
    virtual bool sbircia(size_t visti, std::string& uscita, std::string& errori,
                         std::chrono::milliseconds timeout) = 0;
    // Attende che arrivi qualcosa, o la fine dei dati, al massimo timeout, e sposta in
    // uscita ed errori (in coda) ciò che è arrivato. Vero se i dati sono finiti. Per chi
    // legge un canale che resta aperto a lungo: ogni byte passa una volta sola.
    virtual bool preleva(std::string& uscita, std::string& errori,
                         std::chrono::milliseconds timeout) = 0;
    // Attende lo stato di uscita al massimo timeout; nullopt se non arriva.
    virtual std::optional<int> attendi_uscita(std::chrono::milliseconds timeout) = 0;
    virtual void chiudi() = 0;
};

struct VoceSftp {
    std::string nome;  // byte grezzi del nome
    uint32_t modo = 0;  // bit di st_mode (tipo e permessi)
    uint32_t uid = 0, gid = 0;
    uint64_t dimensione = 0;
    int64_t modificato = 0;  // secondi dall'epoca
    bool e_cartella() const { return (modo & 0170000) == 0040000; }
    bool e_collegamento() const { return (modo & 0170000) == 0120000; }
};

// Ciò che ricevi_file_in ha trovato: gli attributi della maniglia aperta (FSTAT) e
// i byte scritti.
struct FileRicevuto {
    VoceSftp attributi;
    uint64_t byte = 0;
    bool regolare() const { return (attributi.modo & 0170000) == 0100000; }
};

// File remoto aperto in lettura, con lettura anticipata.
class FileRemoto {
public:
    virtual ~FileRemoto() = default;
    // Legge fino a n byte; 0 alla fine del file. Errore se fallisce.
    virtual size_t leggi(char* buf, size_t n) = 0;
};

// Avanzamento: byte trasferiti finora.
using Avanzamento = std::function<void(uint64_t)>;

class Sftp {
public:
    virtual ~Sftp() = default;
    virtual std::vector<VoceSftp> elenca(const std::string& cartella) = 0;  // senza "." e ".."
    virtual VoceSftp stat(const std::string& percorso) = 0;
    virtual VoceSftp lstat(const std::string& percorso) = 0;
    virtual void invia(const std::string& locale, const std::string& remoto,
                       const Avanzamento& avanzamento = {}) = 0;
    virtual void ricevi(const std::string& remoto, const std::string& locale,
                        const Avanzamento& avanzamento = {}) = 0;
    // Come ricevi, nel file già aperto fd (svuotato prima), senza mai usarne il nome.
    virtual void ricevi_in(const std::string& remoto, int fd,
                           const Avanzamento& avanzamento = {}) = 0;
    // Come ricevi_in, ma solo un file regolare e al più `massimo` byte: aprendo, il
    // server segue i collegamenti, e FSTAT sulla maniglia dice che cosa ha aperto
    // davvero (non un file regolare: nessun byte scritto). Chi chiede la misura
    // attesa più uno sa se il file è più lungo.
    virtual FileRicevuto ricevi_file_in(const std::string& remoto, int fd, uint64_t massimo,
                                        const Avanzamento& avanzamento = {}) = 0;
    virtual std::unique_ptr<FileRemoto> apri_lettura(const std::string& percorso) = 0;
    virtual void crea_cartella(const std::string& percorso, int modo) = 0;
    virtual void chmod(const std::string& percorso, int modo) = 0;
    virtual void rimuovi(const std::string& percorso) = 0;
    virtual void rimuovi_cartella(const std::string& percorso) = 0;
    // Molte rimozioni di file in volo insieme: per ognuno l'errore o assente.
    // Errore se il canale si guasta.
    virtual std::vector<std::optional<std::string>> rimuovi_molti(
        const std::vector<std::string>& percorsi) = 0;
    virtual std::string normalizza(const std::string& percorso) = 0;  // "." -> la casa
    virtual void chiudi() = 0;
};

class Connessione {
public:
    virtual ~Connessione() = default;
    // Apre la connessione e autentica. Errore con il testo della libreria.
    static std::shared_ptr<Connessione> connetti(const ParametriConnessione& parametri);
    virtual void imposta_timeout(std::chrono::milliseconds timeout) = 0;  // rete, 30 s di solito
    virtual std::string impronta_host() const = 0;  // SHA-256 della chiave dell'host, esadecimale
    virtual std::unique_ptr<Canale> apri_canale(const std::string& comando) = 0;
    virtual std::shared_ptr<Sftp> apri_sftp() = 0;
    virtual void chiudi() = 0;  // chiude il socket; i canali ancora in uso falliscono con Errore
    virtual bool aperta() const = 0;
};

}  // namespace ormeggio::ssh
