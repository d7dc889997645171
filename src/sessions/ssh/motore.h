#pragma once
// Il motore di una connessione: un solo thread di rete possiede la sessione libssh e
// serve a turno ogni canale. Gli altri thread non chiamano mai libssh: depositano le
// richieste nello stato del canale e attendono la loro variabile di condizione, che
// il thread di rete segnala quando arriva ciò che aspettano.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <atomic>
#include <cstdint>

#include "sessions/ssh/ssh.h"

namespace ormeggio::ssh {

using Orologio = std::chrono::steady_clock;
using Scadenza = Orologio::time_point;

// Svuota un buffer di passaggio; se un'ondata di dati l'ha fatto grande, rende
// anche la sua memoria, invece di tenerla finché il canale vive.
inline void svuota(std::string& buffer) {
    if (buffer.capacity() > (size_t(1) << 20))
        std::string().swap(buffer);
    else
        buffer.clear();
}

// Sposta sorgente in coda a destinazione entro massimo byte (vedi aggiungi_entro):
// se destinazione è vuota la prende intera, senza copiarla.
inline void travasa_in(std::string& destinazione, std::string& sorgente, size_t massimo) {
    if (destinazione.empty() && sorgente.size() <= massimo)
        destinazione.swap(sorgente);
    else
        aggiungi_entro(destinazione, sorgente, massimo);
    svuota(sorgente);
}

// Lato privato del thread di rete: ciò che le callback di libssh depositano durante
// l'elaborazione dei pacchetti, travasato poi nello stato condiviso.
struct ArrivoCanale {
    std::string uscita, errori;
    bool eof = false, chiuso = false;
    std::optional<int> stato_uscita;
    std::string segnale;
};

// Stato di un canale condiviso fra chi lo usa e il thread di rete; ogni campo è
// protetto dal mutex del motore.
struct StatoCanale {
    enum class Fase { in_coda, apertura, richiesta, attivo, finito };
    Fase fase = Fase::in_coda;
    std::string comando;  // riga di comando, o nome del sottosistema, o host dell'inoltro
    bool sottosistema = false;
    int porta_inoltro = 0;  // non zero: un canale direct-tcpip verso comando:porta

    // Verso il server: prima i byte urgenti, poi i pacchetti di massa, uno alla volta.
    std::string urgente;
    std::deque<std::string> massa;
    size_t inviati_davanti = 0;  // parte già consegnata del primo pacchetto di massa
    bool eof_chiesto = false;
    bool lasciato = false;  // chi lo usava non lo vuole più: va chiuso

    // Dal server.
    std::string uscita, errori;
    bool fine_dati = false;
    std::optional<int> stato_uscita;
    std::string segnale;
    bool chiuso = false;
    std::string guasto;  // non vuoto: il canale non serve più, ecco perché
    uint64_t ricevuti = 0;  // uscita più errori arrivati e non ancora letti (thread di rete)

    // Se c'è, riceve l'uscita al posto del buffer (SFTP); chiamata sul thread di
    // rete senza il mutex del motore, e non deve tenere vivo il motore. fine: non
    // arriverà altro (chiuso o guasto), e dati ne dice il motivo.
    std::function<void(std::string&& dati, bool fine)> consumatore;
    bool fine_consegnata = false;  // solo per il thread di rete
    uint32_t finestra = 0;  // finestra di ricezione da tenere aperta; 0: quella di libssh
    uint64_t dalla_finestra = 0;  // ricevuti dall'ultimo allargamento (thread di rete)
    bool eof_mandato = false;    // thread di rete

    std::condition_variable cambiato;

    // Solo per il thread di rete.
    ssh_channel canale = nullptr;
    bool contato = false;  // conta fra le sessioni che il server tiene aperte
    bool confermato = false;  // il server ha aperto il canale: va chiuso con CLOSE
    ArrivoCanale arrivo;
    ssh_channel_callbacks_struct callback{};
};

class Inoltro;

class Motore : public std::enable_shared_from_this<Motore> {
  public:
    // sessione già autenticata; da qui in poi appartiene al motore.
    Motore(ssh_session sessione, int socket);
    ~Motore();
    Motore(const Motore&) = delete;
    Motore& operator=(const Motore&) = delete;
    void avvia();

    // Apre un canale e vi avvia il comando (o il sottosistema); ritorna quando il
    // server ha accettato. Errore altrimenti.
    std::shared_ptr<StatoCanale> apri(const std::string& comando, bool sottosistema,
                                      std::function<void(std::string&&, bool)> consumatore = {},
                                      uint32_t finestra = 0, int porta_inoltro = 0);
    // Accoda byte urgenti e attende che siano consegnati a libssh; senza limite,
    // attende finché il canale o la connessione non cadono.
    void scrivi(StatoCanale& s, std::string_view dati, bool senza_limite = false);
    // Accoda byte urgenti senza attendere (richieste brevi).
    void accoda_urgente(StatoCanale& s, std::string_view dati);
    // Accoda un pacchetto di massa senza attendere.
    void accoda_massa(StatoCanale& s, std::string pacchetto);
    // Toglie i pacchetti di massa non ancora cominciati di un invio fallito (quelli
    // per cui di_chi è vero): gli invii degli altri thread sullo stesso canale restano.
    void scarta_massa(StatoCanale& s, const std::function<bool(const std::string&)>& di_chi);
    void chiudi_scrittura(StatoCanale& s);
    void lascia(const std::shared_ptr<StatoCanale>& s);

    std::mutex& mutex() { return _m; }
    void sveglia();
    // Lancia Errore se il canale o la connessione sono guasti (mutex preso).
    void controlla(const StatoCanale& s) const;

    void chiudi(const std::string& motivo);
    // I salti su cui questa sessione viaggia: si chiudono quando lei si chiude e si
    // liberano dopo di lei, dall'ultimo al primo.
    void tieni_salti(std::vector<std::shared_ptr<Inoltro>> salti) { _salti = std::move(salti); }
    bool aperta() const { return _aperta.load(); }
    std::string motivo() const;
    std::chrono::milliseconds timeout_rete() const {
        return std::chrono::milliseconds(_timeout_ms.load());
    }
    void imposta_timeout(std::chrono::milliseconds t) { _timeout_ms = t.count() > 0 ? t.count() : 30000; }
    Scadenza scadenza_rete() const { return Orologio::now() + timeout_rete(); }

  private:
    void _ciclo();
    using Consegne = std::vector<std::tuple<std::shared_ptr<StatoCanale>, std::string, bool>>;
    // Millisecondi da attendere prima del prossimo turno: 0 subito, -1 solo su evento.
    int _servi(Consegne& consegne);
    void _apri_in_coda(StatoCanale& s);
    bool _avanza_apertura(StatoCanale& s);
    void _avvia_richiesta(StatoCanale& s);
    void _scrivi_verso(StatoCanale& s, int& scrivibile, bool& attesa, bool& ancora);
    void _travasa(const std::shared_ptr<StatoCanale>& s, Consegne& consegne);
    void _fallisci(StatoCanale& s, const std::string& testo);
    void _rilascia(StatoCanale& s);
    void _allarga_finestra(StatoCanale& s);
    void _guasta(const std::string& motivo);
    std::string _errore_sessione(const std::string& contesto);
    bool _socket_scrivibile();

    static int _su_dati(ssh_session, ssh_channel, void* dati, uint32_t n, int errori, void* u);
    static void _su_eof(ssh_session, ssh_channel, void* u);
    static void _su_chiusura(ssh_session, ssh_channel, void* u);
    static void _su_stato(ssh_session, ssh_channel, int stato, void* u);
    static void _su_segnale(ssh_session, ssh_channel, const char* segnale, int, const char*,
                            const char*, void* u);
    static int _su_sveglia(int fd, int eventi, void* u);
    static int _su_scrivibile(int fd, int eventi, void* u);

    ssh_session _sessione;
    int _socket;
    int _socket_scrittura = -1;  // copia del socket, attesa della scrivibilità
    bool _attesa_scrittura = false;
    int _sveglia_fd = -1;
    ssh_event _evento = nullptr;
    std::thread _thread;
    std::atomic<bool> _aperta{true};
    std::atomic<int64_t> _timeout_ms{30000};

    mutable std::mutex _m;
    std::string _motivo;
    std::list<std::shared_ptr<StatoCanale>> _canali;  // in ordine di arrivo
    // Canali che il server conta come aperti. Quando ne rifiuta uno perché ne ha
    // già quanti ne accetta, quello torna in coda e riprova dopo una pausa.
    size_t _aperti = 0;
    // Dopo un rifiuto per sessioni esaurite non si riprova prima di così.
    Orologio::time_point _riprova_dopo{};
    std::chrono::milliseconds _pausa{25};
    ssh_counter_struct _ricevuti{};  // pacchetti letti da libssh (thread di rete)
    std::vector<std::shared_ptr<Inoltro>> _salti;
};

// Un canale direct-tcpip su un salto, visto dalla sessione successiva come un
// socket: una coppia di socket locali; il thread di rete del salto vi scrive ciò che
// arriva, un thread di pompa ne legge ciò che la sessione successiva manda.
class Inoltro {
  public:
    // Apre il canale verso host:porta entro scadenza; Errore altrimenti.
    Inoltro(std::shared_ptr<Motore> salto, const std::string& host, int porta, Scadenza scadenza);
    ~Inoltro();
    Inoltro(const Inoltro&) = delete;
    Inoltro& operator=(const Inoltro&) = delete;
    // L'altro capo, per la sessione successiva (che ne diventa proprietaria).
    int prendi_socket();
    // Chiude il salto senza attendere: la sessione successiva vede la fine del flusso.
    void chiudi();

  private:
    void _pompa();
    std::shared_ptr<Motore> _m;
    std::shared_ptr<StatoCanale> _s;
    int _fd = -1, _altro = -1;
    std::thread _pompa_thread;
    std::mutex _mf;
    std::condition_variable _cvf;
    bool _pompa_finita = false;
};

// Implementazione di Connessione sul motore.
class ConnessioneLibssh final : public Connessione,
                                public std::enable_shared_from_this<ConnessioneLibssh> {
  public:
    ConnessioneLibssh(std::shared_ptr<Motore> m, std::string impronta)
        : _m(std::move(m)), _impronta(std::move(impronta)) {}
    void imposta_timeout(std::chrono::milliseconds timeout) override { _m->imposta_timeout(timeout); }
    std::string impronta_host() const override { return _impronta; }
    std::unique_ptr<Canale> apri_canale(const std::string& comando) override;
    std::shared_ptr<Sftp> apri_sftp() override;
    void chiudi() override { _m->chiudi("Connection closed"); }
    bool aperta() const override { return _m->aperta(); }

  private:
    std::shared_ptr<Motore> _m;
    std::string _impronta;
};

// Apre il socket, fa lo scambio delle chiavi, verifica l'host e autentica, tutto
// entro il limite di connessione. La sessione restituita è bloccante e autenticata.
struct SessioneAperta {
    ssh_session sessione;
    int socket;
    std::string impronta;
};
SessioneAperta apri_sessione(const ParametriConnessione& parametri);
// Come sopra, entro scadenza, su un socket già connesso se socket >= 0 (la sessione
// ne diventa proprietaria anche se fallisce).
SessioneAperta apri_sessione(const ParametriConnessione& parametri, Scadenza scadenza, int limite,
                             int socket);

std::unique_ptr<Canale> crea_canale_exec(std::shared_ptr<Motore> m, const std::string& comando);
std::shared_ptr<Sftp> crea_sftp(std::shared_ptr<Motore> m);

}  // namespace ormeggio::ssh
