// Un salto: il canale direct-tcpip verso la tappa successiva, offerto alla sua
// sessione come un socket locale.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sessions/ssh/motore.h"

namespace ormeggio::ssh {

namespace {

// Come per SFTP: una finestra ampia tiene piena la strada anche lontano.
constexpr uint32_t FINESTRA_TUNNEL = 8 << 20;
constexpr size_t BLOCCO_POMPA = 256 * 1024;
constexpr int BUFFER_COPPIA = 4 << 20;

}  // namespace

Inoltro::Inoltro(std::shared_ptr<Motore> salto, const std::string& host, int porta,
                 Scadenza scadenza)
    : _m(std::move(salto)) {
    int coppia[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, coppia) != 0)
        throw Errore(std::string("socketpair: ") + std::strerror(errno));
    _fd = coppia[0];
    _altro = coppia[1];
    for (int fd : coppia) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BUFFER_COPPIA, sizeof BUFFER_COPPIA);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BUFFER_COPPIA, sizeof BUFFER_COPPIA);
    }
    // Il thread di rete del salto consegna qui ciò che arriva dalla tappa successiva.
    // Un invio che attende non blocca altro che questo salto, che serve solo lei.
    const int fd = _fd;
    auto consumatore = [fd](std::string&& dati, bool fine) {
        if (fine) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
        size_t fatti = 0;
        while (fatti < dati.size()) {
            const ssize_t n = ::send(fd, dati.data() + fatti, dati.size() - fatti, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            fatti += static_cast<size_t>(n);
        }
    };
    const auto resta =
        std::chrono::duration_cast<std::chrono::milliseconds>(scadenza - Orologio::now());
    try {
        if (resta.count() <= 0) throw Errore("no time left within the connection limit");
        _m->imposta_timeout(resta);
        _s = _m->apri(host, false, consumatore, FINESTRA_TUNNEL, porta);
        _m->imposta_timeout(std::chrono::seconds(30));
    } catch (...) {
        _m->chiudi("Connection closed");
        _m.reset();
        ::close(_fd);
        ::close(_altro);
        throw;
    }
    _pompa_thread = std::thread([this] {
        sigset_t tutti;
        sigfillset(&tutti);
        pthread_sigmask(SIG_BLOCK, &tutti, nullptr);
        _pompa();
        std::lock_guard b(_mf);
        _pompa_finita = true;
        _cvf.notify_all();
    });
}

int Inoltro::prendi_socket() {
    const int fd = _altro;
    _altro = -1;
    return fd;
}

void Inoltro::chiudi() {
    if (_m) _m->chiudi("Connection closed");
    ::shutdown(_fd, SHUT_RDWR);
}

Inoltro::~Inoltro() {
    // La sessione successiva ha già chiuso il suo capo: la pompa consegna il suo
    // saluto e chiude il salto da sé. Se il salto non si muove, si chiude qui.
    {
        std::unique_lock b(_mf);
        if (_pompa_thread.joinable())
            _cvf.wait_for(b, std::chrono::seconds(2), [&] { return _pompa_finita; });
    }
    chiudi();
    if (_pompa_thread.joinable()) _pompa_thread.join();
    _s.reset();
    // L'ultimo riferimento al salto: il suo thread di rete finisce qui, e dopo di lui
    // nessuno scrive più sul socket.
    _m.reset();
    ::close(_fd);
    if (_altro >= 0) ::close(_altro);
}

// Ciò che la sessione successiva manda va sul canale, un blocco alla volta: il
// socket pieno la frena quando il salto non riesce a spedire.
void Inoltro::_pompa() {
    std::string blocco(BLOCCO_POMPA, '\0');
    for (;;) {
        const ssize_t n = ::read(_fd, blocco.data(), blocco.size());
        if (n < 0 && errno == EINTR) continue;
        try {
            if (n <= 0) {
                // La sessione successiva è finita: il salto non serve più. Prima però
                // il suo saluto deve arrivare: il bastione lo consegna e chiude il
                // canale quando la tappa successiva ha chiuso il suo lato.
                _m->chiudi_scrittura(*_s);
                {
                    std::unique_lock b(_m->mutex());
                    _s->cambiato.wait_for(b, std::chrono::seconds(2),
                                          [&] { return _s->chiuso || !_m->aperta(); });
                }
                _m->chiudi("Connection closed");
                return;
            }
            _m->scrivi(*_s, std::string_view(blocco.data(), static_cast<size_t>(n)), true);
        } catch (const Errore&) {
            ::shutdown(_fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace ormeggio::ssh
