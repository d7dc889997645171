#include "sessions/ssh/motore.h"

#include <libssh/server.h>  // ssh_send_keepalive, che serve anche ai client

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ormeggio::ssh {

namespace {

// Byte di massa che un canale consegna a libssh in un turno: un comando che aspetta
// dietro a un invio aspetta al più questo, più la coda non spedita del socket.
constexpr size_t MASSA_PER_TURNO = 128 * 1024;
// Il socket si dice scrivibile solo con meno di tanto ancora da spedire.
constexpr int BASSA_MAREA = 128 * 1024;

// Dopo tanto silenzio del server si chiede un segno di vita (una richiesta globale
// a cui il server risponde sempre); dopo SILENZIO_MASSIMO senza nessun pacchetto la
// connessione è persa: una rete congelata non dà errori, aspetterebbe per sempre.
constexpr std::chrono::milliseconds SEGNO_DI_VITA_DOPO{3000};
constexpr std::chrono::milliseconds SILENZIO_MASSIMO{10000};
constexpr size_t ERRORI_TENUTI = 64 * 1024;

std::string secondi(std::chrono::milliseconds ms) {
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

}  // namespace

Motore::Motore(ssh_session sessione, int socket) : _sessione(sessione), _socket(socket) {
    _sveglia_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_sveglia_fd < 0) throw Errore(std::string("eventfd: ") + std::strerror(errno));
    _socket_scrittura = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (_socket_scrittura < 0) {
        ::close(_sveglia_fd);
        throw Errore(std::string("dup: ") + std::strerror(errno));
    }
    int marea = BASSA_MAREA;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &marea, sizeof marea);
    ssh_set_blocking(_sessione, 0);
    ssh_set_counters(_sessione, nullptr, &_ricevuti);
    _evento = ssh_event_new();
    if (!_evento || ssh_event_add_session(_evento, _sessione) != SSH_OK ||
        ssh_event_add_fd(_evento, _sveglia_fd, POLLIN, _su_sveglia, this) != SSH_OK) {
        if (_evento) ssh_event_free(_evento);
        ::close(_sveglia_fd);
        ::close(_socket_scrittura);
        throw Errore("Cannot set up the SSH event loop");
    }
}

void Motore::avvia() {
    _thread = std::thread([this] {
        // I segnali del processo vanno ad altri thread: un poll interrotto qui
        // sembrerebbe a libssh un errore della connessione.
        sigset_t tutti;
        sigfillset(&tutti);
        pthread_sigmask(SIG_BLOCK, &tutti, nullptr);
        _ciclo();
    });
}

Motore::~Motore() {
    chiudi("Connection closed");
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id())
            _thread.detach();
        else
            _thread.join();
    }
    if (_evento) {
        if (_attesa_scrittura) ssh_event_remove_fd(_evento, _socket_scrittura);
        ssh_event_remove_fd(_evento, _sveglia_fd);
        ssh_event_remove_session(_evento, _sessione);
        ssh_event_free(_evento);
    }
    // Libera anche i canali rimasti e chiude il socket.
    ssh_free(_sessione);
    ::close(_sveglia_fd);
    ::close(_socket_scrittura);
    while (!_salti.empty()) _salti.pop_back();
}

std::string Motore::motivo() const {
    std::lock_guard b(_m);
    return _motivo;
}

void Motore::sveglia() {
    uint64_t uno = 1;
    [[maybe_unused]] auto n = ::write(_sveglia_fd, &uno, sizeof uno);
}

void Motore::controlla(const StatoCanale& s) const {
    if (!_aperta) throw Errore(_motivo);
    if (!s.guasto.empty()) throw Errore(s.guasto);
}

void Motore::chiudi(const std::string& motivo) {
    {
        std::lock_guard b(_m);
        if (!_aperta.exchange(false)) return;
        _motivo = motivo;
        for (auto& s : _canali) s->cambiato.notify_all();
    }
    sveglia();
}

void Motore::_guasta(const std::string& motivo) {
    if (_aperta.exchange(false)) _motivo = motivo.empty() ? "Connection closed" : motivo;
    for (auto& s : _canali) s->cambiato.notify_all();
}

std::string Motore::_errore_sessione(const std::string& contesto) {
    const char* e = ssh_get_error(_sessione);
    if (!e || !*e) return contesto;
    return contesto + " (" + e + ")";
}

// ---------------------------------------------------------------------------
// Richieste dagli altri thread

std::shared_ptr<StatoCanale> Motore::apri(const std::string& comando, bool sottosistema,
                                          std::function<void(std::string&&, bool)> consumatore,
                                          uint32_t finestra, int porta_inoltro) {
    auto s = std::make_shared<StatoCanale>();
    s->comando = comando;
    s->sottosistema = sottosistema;
    s->porta_inoltro = porta_inoltro;
    s->consumatore = std::move(consumatore);
    s->finestra = finestra;
    std::unique_lock b(_m);
    if (!_aperta) throw Errore(_motivo);
    _canali.push_back(s);
    sveglia();
    // L'attesa di un posto libero sul server non è silenzio del server: il limite di
    // rete conta da quando l'apertura parte (e riparte se il server la respinge
    // perché pieno e il canale torna in coda).
    using F = StatoCanale::Fase;
    const auto limite = timeout_rete();
    bool pronto = false;
    for (;;) {
        // Un posto si libera quando un altro canale finisce: la sua attesa ha già un
        // limite, questa ne ha uno più largo perché non resti mai senza fine.
        if (!s->cambiato.wait_until(b, Orologio::now() + 4 * limite, [&] {
                return s->fase != F::in_coda || !_aperta;
            })) {
            s->lasciato = true;
            sveglia();
            throw Errore("Cannot run the command: the server had no free session within " +
                         secondi(4 * limite));
        }
        pronto = s->cambiato.wait_until(b, Orologio::now() + limite, [&] {
            return s->fase == F::attivo || s->fase == F::finito || s->fase == F::in_coda ||
                   !_aperta;
        });
        if (!pronto || s->fase != F::in_coda || !_aperta) break;
    }
    if (!_aperta) {
        s->lasciato = true;
        throw Errore(_motivo);
    }
    if (!s->guasto.empty()) {
        // Il thread di rete lo toglie, e il server non lo conta più.
        s->lasciato = true;
        sveglia();
        throw Errore(s->guasto);
    }
    if (!pronto) {
        // Il thread di rete lo chiuderà quando il server risponde.
        s->lasciato = true;
        sveglia();
        throw Errore((porta_inoltro ? "Cannot open a tunnel to " + comando + ":" +
                                          std::to_string(porta_inoltro)
                      : sottosistema ? "Cannot start " + comando
                                     : std::string("Cannot run the command")) +
                     ": no answer from the server within " + secondi(limite));
    }
    return s;
}

void Motore::accoda_urgente(StatoCanale& s, std::string_view dati) {
    std::lock_guard b(_m);
    controlla(s);
    const bool vuoto = s.urgente.empty();
    s.urgente.append(dati);
    if (vuoto) sveglia();
}

void Motore::scrivi(StatoCanale& s, std::string_view dati, bool senza_limite) {
    std::unique_lock b(_m);
    controlla(s);
    s.urgente.append(dati);
    sveglia();
    // Ogni progresso rinnova l'attesa: conta il silenzio del server, non la durata.
    size_t resta = s.urgente.size();
    for (;;) {
        const bool mosso = s.cambiato.wait_until(b, scadenza_rete(), [&] {
            return s.urgente.size() < resta || !_aperta || !s.guasto.empty();
        });
        controlla(s);
        if (s.urgente.empty()) return;
        if (!mosso && !senza_limite)
            throw Errore("Writing to the command: no progress within " + secondi(timeout_rete()));
        resta = s.urgente.size();
    }
}

void Motore::accoda_massa(StatoCanale& s, std::string pacchetto) {
    std::lock_guard b(_m);
    controlla(s);
    const bool vuoto = s.massa.empty();
    s.massa.push_back(std::move(pacchetto));
    if (vuoto) sveglia();
}

void Motore::scarta_massa(StatoCanale& s,
                          const std::function<bool(const std::string&)>& di_chi) {
    std::lock_guard b(_m);
    // Il pacchetto già cominciato deve finire: il flusso non si può spezzare a metà.
    const auto da = s.massa.begin() + (s.inviati_davanti > 0 ? 1 : 0);
    s.massa.erase(std::remove_if(da, s.massa.end(), di_chi), s.massa.end());
}

void Motore::chiudi_scrittura(StatoCanale& s) {
    std::lock_guard b(_m);
    controlla(s);
    s.eof_chiesto = true;
    sveglia();
}

void Motore::lascia(const std::shared_ptr<StatoCanale>& s) {
    std::lock_guard b(_m);
    s->lasciato = true;
    if (_aperta) sveglia();
}

// ---------------------------------------------------------------------------
// Il thread di rete

void Motore::_ciclo() {
    Consegne consegne;
    auto ultimo_pacchetto = Orologio::now(), ultimo_segno = Orologio::now();
    uint64_t pacchetti_visti = _ricevuti.in_packets;
    for (;;) {
        int attesa;
        {
            std::lock_guard b(_m);
            if (!_aperta) break;
            attesa = _servi(consegne);
            const auto adesso = Orologio::now();
            if (_ricevuti.in_packets != pacchetti_visti) {
                pacchetti_visti = _ricevuti.in_packets;
                ultimo_pacchetto = adesso;
            }
            if (adesso - ultimo_pacchetto >= SILENZIO_MASSIMO) {
                _guasta("Connection to the server lost: no answer within " +
                        secondi(SILENZIO_MASSIMO));
                break;
            }
            if (adesso - ultimo_pacchetto >= SEGNO_DI_VITA_DOPO &&
                adesso - ultimo_segno >= SEGNO_DI_VITA_DOPO) {
                ssh_send_keepalive(_sessione);
                ultimo_segno = adesso;
            }
            // Il poll non dorme oltre il prossimo controllo del silenzio.
            if (attesa < 0 || attesa > 1000) attesa = 1000;
        }
        for (auto& [s, dati, fine] : consegne) s->consumatore(std::move(dati), fine);
        consegne.clear();
        const int stato = ssh_get_status(_sessione);
        if ((stato & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(_sessione)) {
            std::lock_guard b(_m);
            _guasta(_errore_sessione("Connection to the server lost"));
            break;
        }
        if (ssh_event_dopoll(_evento, attesa) == SSH_ERROR) {
            std::lock_guard b(_m);
            _guasta(_errore_sessione("Connection to the server lost"));
            break;
        }
    }
    // Chi riceve i dati dal thread di rete sa che non ne arriveranno altri.
    std::vector<std::shared_ptr<StatoCanale>> da_avvisare;
    std::string motivo;
    {
        std::lock_guard b(_m);
        motivo = _motivo;
        for (auto& s : _canali)
            if (s->consumatore && !s->fine_consegnata) {
                s->fine_consegnata = true;
                da_avvisare.push_back(s);
            }
    }
    for (auto& s : da_avvisare) s->consumatore(std::string(motivo), true);
    {
        // ssh_disconnect libera i canali: nessuno deve più toccarli.
        std::lock_guard b(_m);
        for (auto& s : _canali)
            if (s->canale) {
                ssh_remove_channel_callbacks(s->canale, &s->callback);
                s->canale = nullptr;
            }
    }
    // ssh_disconnect chiude anche il socket: se è quello di un salto, la sua pompa
    // vede la fine del flusso dopo il saluto e chiude il salto, e così via a ritroso.
    if (ssh_is_connected(_sessione)) ssh_disconnect(_sessione);
    // La copia per l'attesa di scrittura terrebbe aperto il socket.
    ::shutdown(_socket_scrittura, SHUT_RDWR);
}

int Motore::_servi(Consegne& consegne) {
    // Le chiamate a libssh di questo turno possono leggere pacchetti per canali già
    // passati (dati, conferme): se ne sono arrivati, si fa subito un altro turno.
    const uint64_t pacchetti = _ricevuti.in_packets;
    bool ancora = false;
    bool attesa = false;
    int scrivibile = -1;
    // Le conferme di aperture e richieste arrivano nell'ordine in cui sono partite:
    // si interroga la più vecchia in attesa, e le seguenti solo quando lei è fatta.
    bool apertura_in_attesa = false, richiesta_in_attesa = false;
    bool in_coda = false;  // canali che attendono un posto libero sul server
    for (auto it = _canali.begin(); it != _canali.end();) {
        auto& s = **it;
        using F = StatoCanale::Fase;
        if (s.fase == F::in_coda) {
            if (s.lasciato) {
                it = _canali.erase(it);
                continue;
            }
            if (Orologio::now() < _riprova_dopo) {
                in_coda = true;
            } else {
                _apri_in_coda(s);
                apertura_in_attesa = apertura_in_attesa || s.fase == F::apertura;
            }
        } else if (s.fase == F::apertura) {
            if (!apertura_in_attesa || ssh_channel_is_open(s.canale)) {
                if (!_avanza_apertura(s)) apertura_in_attesa = true;
            }
        } else if (s.fase == F::richiesta && !richiesta_in_attesa) {
            if (!_avanza_apertura(s)) richiesta_in_attesa = true;
        }
        if (s.fase == F::attivo && !s.lasciato) _scrivi_verso(s, scrivibile, attesa, ancora);
        _travasa(*it, consegne);
        if (s.lasciato && (s.fase == F::attivo || s.fase == F::finito)) {
            _rilascia(s);
            it = _canali.erase(it);
            continue;
        }
        ++it;
    }
    if (_ricevuti.in_packets != pacchetti) ancora = true;
    int attesa_ms = ancora ? 0 : -1;
    // Un posto si è liberato: i canali in coda lo prendono subito, o appena passa la
    // pausa dopo un rifiuto.
    if (in_coda) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                               _riprova_dopo - Orologio::now())
                               .count();
        const int ms = resta > 0 ? static_cast<int>(resta) + 1 : 0;
        attesa_ms = attesa_ms < 0 ? ms : std::min(attesa_ms, ms);
    }
    if (attesa != _attesa_scrittura) {
        if (attesa)
            ssh_event_add_fd(_evento, _socket_scrittura, POLLOUT, _su_scrivibile, this);
        else
            ssh_event_remove_fd(_evento, _socket_scrittura);
        _attesa_scrittura = attesa;
    }
    return attesa_ms;
}

void Motore::_fallisci(StatoCanale& s, const std::string& testo) {
    s.guasto = testo;
    s.fase = StatoCanale::Fase::finito;
    s.cambiato.notify_all();
}

void Motore::_apri_in_coda(StatoCanale& s) {
    s.canale = ssh_channel_new(_sessione);
    if (!s.canale) {
        _fallisci(s, _errore_sessione("Cannot open a channel"));
        return;
    }
    ssh_callbacks_init(&s.callback);
    s.callback.userdata = &s;
    s.callback.channel_data_function = _su_dati;
    s.callback.channel_eof_function = _su_eof;
    s.callback.channel_close_function = _su_chiusura;
    s.callback.channel_exit_status_function = _su_stato;
    s.callback.channel_exit_signal_function = _su_segnale;
    ssh_set_channel_callbacks(s.canale, &s.callback);
    s.fase = StatoCanale::Fase::apertura;
    s.cambiato.notify_all();
    // I tunnel non contano fra le sessioni del server.
    s.contato = s.porta_inoltro == 0;
    if (s.contato) ++_aperti;
    _avanza_apertura(s);
}

void Motore::_avvia_richiesta(StatoCanale& s) {
    s.fase = StatoCanale::Fase::richiesta;
    _avanza_apertura(s);
}

// Un passo di apertura o di richiesta; falso se si attende ancora il server.
bool Motore::_avanza_apertura(StatoCanale& s) {
    using F = StatoCanale::Fase;
    if (s.fase == F::apertura) {
        const int rc = s.porta_inoltro
                           ? ssh_channel_open_forward(s.canale, s.comando.c_str(), s.porta_inoltro,
                                                      "127.0.0.1", 0)
                           : ssh_channel_open_session(s.canale);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
            const char* e = ssh_get_error(_sessione);
            // OpenSSH risponde "open failed" quando le sessioni sono esaurite; per un
            // tunnel vuol dire che la destinazione non risponde.
            const bool pieno = !s.porta_inoltro && e &&
                               (std::strstr(e, "error (1)") || std::strstr(e, "error (2)"));
            _rilascia(s);
            if (pieno) {
                // Il server ha già tutte le sessioni che accetta su questa connessione
                // (e può contare ancora canali appena chiusi): si riprova dopo una pausa
                // che cresce fino a un secondo, entro il limite di attesa di apri.
                _pausa = std::min(_pausa * 2, std::chrono::milliseconds(1000));
                _riprova_dopo = Orologio::now() + _pausa;
                s.fase = F::in_coda;
                s.cambiato.notify_all();
                return true;
            }
            _fallisci(s, s.porta_inoltro ? _errore_sessione("Cannot open a tunnel to " + s.comando +
                                                            ":" + std::to_string(s.porta_inoltro))
                                         : _errore_sessione("Cannot open a channel"));
            return true;
        }
        s.confermato = true;
        _pausa = std::chrono::milliseconds(25);
        if (s.lasciato) {
            // Chi lo chiedeva ha smesso di attendere: il comando non deve partire più.
            s.fase = F::finito;
            return true;
        }
        if (s.finestra) _allarga_finestra(s);
        if (s.porta_inoltro) {
            // Un tunnel non ha richieste: è già attivo.
            s.fase = F::attivo;
            s.cambiato.notify_all();
            return true;
        }
        _avvia_richiesta(s);
        return true;
    }
    const int rc = s.sottosistema ? ssh_channel_request_subsystem(s.canale, s.comando.c_str())
                                  : ssh_channel_request_exec(s.canale, s.comando.c_str());
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
        _fallisci(s, _errore_sessione(s.sottosistema ? "Cannot start " + s.comando
                                                     : std::string("Cannot run the command")));
        return true;
    }
    s.fase = F::attivo;
    s.cambiato.notify_all();
    return true;
}

bool Motore::_socket_scrivibile() {
    pollfd p{_socket, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

void Motore::_scrivi_verso(StatoCanale& s, int& scrivibile, bool& attesa, bool& ancora) {
    bool mosso = false;
    size_t dato = 0;  // byte di massa di questo turno
    for (;;) {
        const uint32_t finestra = ssh_channel_window_size(s.canale);
        if (finestra == 0) break;
        // I byte urgenti passano davanti alla massa, ma mai a metà di un suo pacchetto.
        if (!s.urgente.empty() && s.inviati_davanti == 0) {
            const size_t quanti = std::min<size_t>({s.urgente.size(), finestra, 1 << 20});
            const int n =
                ssh_channel_write(s.canale, s.urgente.data(), static_cast<uint32_t>(quanti));
            if (n == SSH_ERROR) {
                _fallisci(s, _errore_sessione("Writing to the channel"));
                return;
            }
            if (n <= 0) break;
            s.urgente.erase(0, static_cast<size_t>(n));
            mosso = true;
            continue;
        }
        // La massa si ferma solo fra un pacchetto e l'altro, così gli urgenti passano.
        if (s.massa.empty() || (dato >= MASSA_PER_TURNO && s.inviati_davanti == 0)) break;
        if (scrivibile < 0) scrivibile = _socket_scrivibile() ? 1 : 0;
        if (!scrivibile) {
            attesa = true;
            break;
        }
        const std::string& p = s.massa.front();
        const size_t quanti = std::min<size_t>(p.size() - s.inviati_davanti, finestra);
        const int n = ssh_channel_write(s.canale, p.data() + s.inviati_davanti,
                                        static_cast<uint32_t>(quanti));
        if (n == SSH_ERROR) {
            _fallisci(s, _errore_sessione("Writing to the channel"));
            return;
        }
        if (n <= 0) break;
        s.inviati_davanti += static_cast<size_t>(n);
        dato += static_cast<size_t>(n);
        mosso = true;
        if (s.inviati_davanti == p.size()) {
            s.massa.pop_front();
            s.inviati_davanti = 0;
        }
    }
    // Altro da dare e la finestra lo consente: un altro turno, senza attendere.
    if (!s.massa.empty() && !attesa && ssh_channel_window_size(s.canale) > 0) ancora = true;
    if (s.eof_chiesto && !s.eof_mandato && s.urgente.empty() && s.massa.empty()) {
        if (ssh_channel_send_eof(s.canale) == SSH_ERROR) {
            _fallisci(s, _errore_sessione("Closing the command's input"));
            return;
        }
        s.eof_mandato = true;
    }
    if (mosso) s.cambiato.notify_all();
}

// La finestra di ricezione si allarga leggendo con un conto grande: libssh la porta
// a quel conto. Le callback consumano tutto, quindi nel buffer non resta nulla da copiare.
void Motore::_allarga_finestra(StatoCanale& s) {
    char niente[1];
    ssh_channel_read_timeout(s.canale, niente, s.finestra, 0, 0);
    s.dalla_finestra = 0;
}

void Motore::_travasa(const std::shared_ptr<StatoCanale>& p, Consegne& consegne) {
    StatoCanale& s = *p;
    ArrivoCanale& a = s.arrivo;
    bool cambiato = false;
    if (s.finestra && s.dalla_finestra + a.uscita.size() >= s.finestra / 2 && s.canale &&
        !a.chiuso && s.fase == StatoCanale::Fase::attivo)
        _allarga_finestra(s);
    // Un comando che scrive senza fine non riempie la memoria: oltre il limite di
    // ciò che aspetta di essere letto il canale è guasto e ciò che arriva ancora si
    // butta. Conta ciò che aspetta, non tutto ciò che è passato: un canale che resta
    // aperto a lungo (l'agente sul server) e che chi legge svuota non ha un limite.
    if (!s.consumatore && (!a.uscita.empty() || !a.errori.empty())) {
        s.ricevuti = s.uscita.size() + s.errori.size() + a.uscita.size() + a.errori.size();
        if (s.ricevuti > USCITA_MASSIMA_COMANDO || !s.guasto.empty()) {
            if (s.guasto.empty())
                _fallisci(s, "The command's output is larger than " +
                                 std::to_string(USCITA_MASSIMA_COMANDO) + " bytes");
            a.uscita.clear();
            a.errori.clear();
        }
    }
    // Ciò che è arrivato passa allo stato senza copie quando lo stato è vuoto (chi
    // legge l'ha già preso): una sola copia, quella verso chi legge.
    if (!a.uscita.empty()) {
        const size_t n = a.uscita.size();
        s.dalla_finestra += n;
        if (s.consumatore)
            consegne.emplace_back(p, std::move(a.uscita), false);
        else
            travasa_in(s.uscita, a.uscita, USCITA_MASSIMA_COMANDO);
        a.uscita.clear();
        cambiato = true;
    }
    if (!a.errori.empty()) {
        if (s.consumatore) {
            // Gli errori di un sottosistema o di un tunnel non li legge nessuno: un
            // server che ne scrive senza fine non riempie la memoria.
            if (s.errori.size() < ERRORI_TENUTI)
                s.errori.append(a.errori, 0, ERRORI_TENUTI - s.errori.size());
            svuota(a.errori);
        } else {
            travasa_in(s.errori, a.errori, USCITA_MASSIMA_COMANDO);
        }
        cambiato = true;
    }
    if ((a.eof || a.chiuso) && !s.fine_dati) {
        s.fine_dati = true;
        cambiato = true;
    }
    if (a.stato_uscita && !s.stato_uscita) {
        s.stato_uscita = a.stato_uscita;
        cambiato = true;
    }
    if (!a.segnale.empty() && s.segnale.empty()) {
        s.segnale = a.segnale;
        cambiato = true;
    }
    if (a.chiuso && !s.chiuso) {
        s.chiuso = true;
        cambiato = true;
        if (s.consumatore && !s.fine_consegnata) {
            s.fine_consegnata = true;
            consegne.emplace_back(p, "The SFTP channel was closed by the server", true);
        }
    }
    if (cambiato) s.cambiato.notify_all();
}

void Motore::_rilascia(StatoCanale& s) {
    if (s.contato) {
        s.contato = false;
        --_aperti;
    }
    if (!s.canale) return;
    ssh_remove_channel_callbacks(s.canale, &s.callback);
    // Il server tiene la sessione finché non riceve il nostro CLOSE, anche se ha già
    // chiuso il suo lato: senza, le sessioni si esauriscono. ssh_channel_close non lo
    // manda due volte; libssh libera il canale alla risposta.
    if (s.confermato) ssh_channel_close(s.canale);
    ssh_channel_free(s.canale);
    s.canale = nullptr;
}

int Motore::_su_dati(ssh_session, ssh_channel, void* dati, uint32_t n, int errori, void* u) {
    auto* s = static_cast<StatoCanale*>(u);
    (errori ? s->arrivo.errori : s->arrivo.uscita).append(static_cast<const char*>(dati), n);
    return static_cast<int>(n);
}

void Motore::_su_eof(ssh_session, ssh_channel, void* u) {
    static_cast<StatoCanale*>(u)->arrivo.eof = true;
}

void Motore::_su_chiusura(ssh_session, ssh_channel, void* u) {
    static_cast<StatoCanale*>(u)->arrivo.chiuso = true;
}

void Motore::_su_stato(ssh_session, ssh_channel, int stato, void* u) {
    static_cast<StatoCanale*>(u)->arrivo.stato_uscita = stato;
}

void Motore::_su_segnale(ssh_session, ssh_channel, const char* segnale, int, const char*,
                         const char*, void* u) {
    static_cast<StatoCanale*>(u)->arrivo.segnale = segnale ? segnale : "?";
}

int Motore::_su_sveglia(int fd, int, void*) {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    return 0;
}

int Motore::_su_scrivibile(int, int, void*) { return 0; }

}  // namespace ormeggio::ssh
