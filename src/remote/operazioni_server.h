#pragma once
// Le operazioni privilegiate sul server, tipate: una struttura di richiesta entra,
// un esito per voce esce. È l'unica porta fra i lavori e chi esegue i passi sul
// server (oggi l'agente Perl, cliente_agente.h); un altro esecutore che mantiene
// le stesse garanzie si aggiunge come un'altra implementazione di questa classe.
//
// Garanzie comuni a ogni implementazione: ogni richiesta che tocca una voce che
// esiste già porta l'identità con cui è stata elencata o fotografata (dispositivo,
// inode, tipo) e una voce diversa è rifiutata, mai toccata; nessun passo segue un
// collegamento che un altro account possa aver fatto o spostato; i file nuovi
// nascono con nomi imprevedibili e si cambiano attraverso i loro descrittori.
//
// Thread: ogni metodo si chiama da un thread di lavoro, mai dal thread
// dell'interfaccia (aspetta il server); più thread insieme vanno bene.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/avanzamento.h"

namespace ormeggio {

// Il tipo di una voce come l'ha vista l'elenco.
enum class TipoVoce : char { cartella = 'd', file = 'f', collegamento = 'l', altro = 'o' };

// Quale voce si intende. Dispositivo e inode 0: non noti (un elenco SFTP, senza
// sudo), e allora si controlla solo il tipo.
struct Identita {
    uint64_t dispositivo = 0, inode = 0;
    TipoVoce tipo = TipoVoce::altro;

    bool nota() const { return inode != 0; }
    // Sul filo: "<dispositivo>:<inode>:<tipo>", ":<tipo>" se non nota.
    std::string testo() const;
    static std::optional<Identita> da_testo(std::string_view testo);
    bool operator==(const Identita&) const = default;
};

// I passi dei record dell'agente. Il nome sul filo è quello dell'enumeratore.
enum class Passo {
    sconosciuto,  // nessun record arrivato per la voce, o un nome che non conosciamo
    ok,
    errore,
    cambiato,      // la voce non è più quella vista: non toccata
    non_tenuto,    // colloca: la versione di prima non si è potuta tenere (il file va avanti)
    conserva,      // colloca: la versione di prima non si tiene, il file non si sostituisce
    cartella,      // colloca, cartelle: la cartella di destinazione non si raggiunge
    copia,
    attributi,
    sostituzione,
    impronta,
    assente,       // stato: la voce non c'è
    esiste,        // cartelle: c'era già (una cartella, o un collegamento fidato a una)
    non_cartella,  // cartelle: c'è, ma non è una cartella
    creata,        // cartelle: nata ora, con gli attributi del genitore
    lavoro,        // versioni elenco: un lavoro tenuto
    tolto,         // versioni: un file tolto; pulisci: un temporaneo tolto
    tolta,         // versioni annulla: una cartella tolta
    ripristinato,  // versioni annulla
    dati,          // preleva: il contenuto, entro la misura elencata
    copiato,       // preleva: copiato nella destinazione privata ("<misura> <sha256>")
    collegamento,  // preleva: la voce è un collegamento; il testo è dove punta
    saltato,       // preleva: né file regolare né collegamento; il testo dice che cos'è
    avanzamento,   // voci fatte finora (mai un esito di voce: lo consuma chi segue)
};
std::string_view nome_passo(Passo p);
Passo passo_da_nome(std::string_view nome);  // sconosciuto per ogni altro nome

// Il testo di un esito per l'utente: un rifiuto ("!codice\tnome\tdettaglio") in
// parole, i byte che non sono UTF-8 sostituiti.
std::string testo_per_utente(std::string_view testo);

struct EsitoVoce {
    Passo passo = Passo::sconosciuto;  // l'ultimo record della voce
    std::string testo;  // byte come arrivati (un rifiuto: "!codice\tnome\tdettaglio")
    // I record precedenti della stessa voce, in ordine (non_tenuto prima di ok; gli
    // errori di un cambio ricorsivo).
    std::vector<std::pair<Passo, std::string>> prima;
};

// L'esito di una richiesta: sempre una voce per voce chiesta (quelle senza record
// restano `sconosciuto`), oppure il guasto della richiesta intera.
struct EsitoRichiesta {
    std::vector<EsitoVoce> voci;
    std::optional<std::string> guasto;  // testo per l'utente, mai vuoto se presente
    bool annullata = false;             // fermata dall'utente: le voci senza record non partite
    bool connessione_caduta = false;    // guasto perché la connessione non c'è più
    bool riuscita() const { return !guasto; }
};

// Un file messo al suo posto dalla cartella privata dell'utente SSH.
struct FileDaCollocare {
    std::string sorgente;                // nella cartella privata; se ne va comunque
    std::string cartella, nome;          // destinazione: nome di un solo componente
    std::string utente, gruppo, modo;    // vuoti: come nasce
    std::string atteso;                  // "assente", "<misura> <modifica> [impronta]", "" nessun controllo
    std::string lavoro;                  // dove tenere la versione sostituita; "" nessuno
};

struct VoceDaCambiare {
    std::string percorso;
    Identita identita;
    std::string utente, gruppo, modo;  // vuoti: non si cambiano
    bool ricorsivo = false;
};

struct VoceDaEliminare {
    std::string percorso;
    Identita identita;
};

struct VoceDaPrelevare {
    std::string percorso;
    Identita identita;
    uint64_t misura = 0;      // come elencata: si legge al più questa, di più è `cambiato`
    std::string destinazione; // "" il contenuto torna nel record `dati`; altrimenti un
                              // percorso assoluto nuovo nella cartella privata dell'utente SSH
};

struct LavoroTenuto {
    std::string nome;
    int64_t quando = 0;
    uint64_t file_tenuti = 0, byte = 0;
    std::string descrizione;
};

class OperazioniServer {
  public:
    virtual ~OperazioniServer() = default;

    // Mette ogni file al suo posto (temporaneo nuovo accanto alla destinazione,
    // attributi sul descrittore, controllo di `atteso` prima della copia e prima
    // della rinomina, rinomina atomica, impronta del file messo). Passi: ok (SHA-256),
    // cambiato, non_tenuto (seguito da un altro record), conserva, cartella, copia,
    // attributi, sostituzione, impronta.
    virtual EsitoRichiesta colloca(const std::vector<FileDaCollocare>& file, double scadenza) = 0;
    // Cartelle in ordine, i genitori prima; le nuove prendono proprietario, gruppo e
    // modo del genitore. Passi: esiste, non_cartella, creata, attributi, cartella, errore.
    virtual EsitoRichiesta cartelle(const std::vector<std::string>& percorsi) = 0;
    // Proprietario, gruppo, modo, anche ricorsivi. Passi: ok, errore (più di un errore
    // per voce è possibile nei ricorsivi: il testo li unisce).
    virtual EsitoRichiesta attributi(const std::vector<VoceDaCambiare>& voci, Lavoro* lavoro) = 0;
    // Alberi interi, solo se la voce è ancora quella. Passi: ok, errore.
    virtual EsitoRichiesta elimina(const std::vector<VoceDaEliminare>& voci, Lavoro* lavoro) = 0;
    // Misura, modifica e SHA-256 di file regolari ("<misura> <modifica> <sha256>").
    // Passi: ok, assente, errore.
    virtual EsitoRichiesta stato(const std::vector<std::string>& percorsi) = 0;
    // Un nome nuovo (un componente) nella stessa cartella, mai sopra uno che c'è.
    virtual EsitoRichiesta rinomina(const std::string& percorso, const Identita& identita,
                                    const std::string& nuovo) = 0;
    // Legge file regolari senza seguire collegamenti, entro la misura elencata.
    // Passi: dati, copiato, collegamento, saltato, cambiato, errore.
    virtual EsitoRichiesta preleva(const std::vector<VoceDaPrelevare>& voci, Lavoro* lavoro) = 0;
    // Toglie i temporanei lasciati da richieste uccise o cadute (solo i propri, per
    // i loro nomi). Passi: tolto (il percorso), errore.
    virtual EsitoRichiesta pulisci() = 0;
    // Il percorso senza collegamenti a cui porta `percorso`, seguendo solo quelli
    // fidati (di root o dell'utente SSH in una cartella che altri non scrivono, o
    // dell'account che possiede anche la cartella a cui portano). Passi: ok (il
    // percorso risolto), collegamento (uno per collegamento seguito: "nome\tdove"),
    // errore.
    virtual EsitoRichiesta risolvi(const std::string& percorso) = 0;

    // Versioni tenute per annullare un caricamento.
    virtual std::optional<std::string> apri_lavoro(const std::string& nome,
                                                   const std::string& descrizione,
                                                   const std::vector<std::string>& create) = 0;
    virtual std::pair<std::vector<LavoroTenuto>, std::optional<std::string>> lavori() = 0;
    // Passi: ripristinato, tolto, tolta, cambiato, non_tenuto, errore (il testo è il percorso).
    virtual EsitoRichiesta annulla_lavoro(const std::string& nome) = 0;
    virtual EsitoRichiesta sfoltisci(size_t lavori_massimi, uint64_t byte_massimi) = 0;
};

}  // namespace ormeggio
