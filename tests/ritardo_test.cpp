// Il relè con ritardo dei pari di prova, davanti a un server d'eco su loopback: ogni
// verso arriva non prima del ritardo, in ordine e intero, su molte connessioni
// insieme, e la fine della scrittura di un capo arriva all'altro.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "supporto/rele.h"

extern char** environ;

using Orologio = std::chrono::steady_clock;

namespace {

using prove::loopback;
using prove::Rele;

void scrivi_tutto(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        p += k;
        n -= static_cast<size_t>(k);
    }
}

// Rimanda indietro ciò che riceve; alla fine dell'ingresso chiude la scrittura.
class Eco {
  public:
    Eco() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t l = sizeof a;
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, 64);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &l);
        porta = ntohs(a.sin_port);
        _accetta = std::thread([this] {
            for (int c; (c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard b(_m);
                _connessioni.emplace_back([c] {
                    std::vector<char> buf(1 << 16);
                    try {
                        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
                            scrivi_tutto(c, buf.data(), static_cast<size_t>(n));
                        ::shutdown(c, SHUT_WR);
                    } catch (const std::exception&) {
                    }
                    ::close(c);
                });
            }
        });
    }
    ~Eco() {
        ::shutdown(_fd, SHUT_RDWR);
        _accetta.join();
        ::close(_fd);
        for (auto& t : _connessioni) t.join();
    }
    int porta = 0;

  private:
    int _fd;
    std::thread _accetta;
    std::mutex _m;
    std::vector<std::thread> _connessioni;
};

std::string leggi_fino_alla_fine(int fd) {
    std::string r;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) r.append(buf.data(), n);
    return r;
}

}  // namespace

TEST(Ritardo, OgniVersoArrivaDopoIlRitardoInOrdineEIntero) {
    constexpr int MS = 20;
    Eco eco;
    Rele rele(eco.porta, MS);
    ASSERT_GT(rele.porta, 0);

    // Andata e ritorno di un byte su una connessione già aperta: due ritardi almeno.
    {
        int fd = rele.connetti();
        char c = 'x';
        scrivi_tutto(fd, &c, 1);
        ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
        auto t0 = Orologio::now();
        scrivi_tutto(fd, &c, 1);
        ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
        EXPECT_GE(Orologio::now() - t0, std::chrono::milliseconds(2 * MS));
        ::close(fd);
    }

    // Molte connessioni insieme, pezzi di ogni misura: torna tutto, nello stesso
    // ordine, e la chiusura della scrittura del cliente torna come fine dell'eco.
    constexpr int CONNESSIONI = 8;
    std::vector<std::string> inviati(CONNESSIONI), tornati(CONNESSIONI);
    std::vector<std::thread> tt;
    for (int k = 0; k < CONNESSIONI; ++k) {
        tt.emplace_back([&, k] {
            std::mt19937_64 g(k);
            inviati[k].resize(4 << 20);
            for (auto& b : inviati[k]) b = static_cast<char>(g());
            int fd = rele.connetti();
            std::thread lettore([&, fd] { tornati[k] = leggi_fino_alla_fine(fd); });
            for (size_t i = 0; i < inviati[k].size();) {
                size_t n = std::min<size_t>(inviati[k].size() - i, 1 + g() % 100000);
                scrivi_tutto(fd, inviati[k].data() + i, n);
                i += n;
            }
            ::shutdown(fd, SHUT_WR);
            lettore.join();
            ::close(fd);
        });
    }
    for (auto& t : tt) t.join();
    for (int k = 0; k < CONNESSIONI; ++k)
        EXPECT_TRUE(tornati[k] == inviati[k])
            << "connessione " << k << ": tornati " << tornati[k].size() << " byte";
}
