#pragma once
// Il relè con ritardo delle prove (bench/ritardo) davanti a una porta di loopback,
// avviato e fermato dalla prova stessa: chi lo vuole lo può congelare (SIGSTOP),
// come una rete che smette di portare pacchetti senza chiudere niente.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

namespace prove {

inline sockaddr_in loopback(int porta) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(porta));
    return a;
}

class Rele {
  public:
    Rele(int destinazione, int ms) {
        const char* build = std::getenv("ORMEGGIO_BUILD");
        std::string programma = std::string(build ? build : "build") + "/bench/ritardo";
        std::string m = std::to_string(ms), d = std::to_string(destinazione);
        char* argv[] = {programma.data(), const_cast<char*>("-m"), m.data(), d.data(), nullptr};
        int tubo[2];
        if (::pipe(tubo) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t azioni;
        posix_spawn_file_actions_init(&azioni);
        posix_spawn_file_actions_adddup2(&azioni, tubo[1], 1);
        posix_spawn_file_actions_addclose(&azioni, tubo[0]);
        int errore = posix_spawn(&_pid, programma.c_str(), &azioni, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&azioni);
        ::close(tubo[1]);
        if (errore != 0) throw std::runtime_error("avvio di " + programma + " fallito");
        std::string riga;
        char c;
        while (::read(tubo[0], &c, 1) == 1 && c != '\n') riga += c;
        ::close(tubo[0]);
        porta = std::atoi(riga.c_str());
    }
    ~Rele() {
        ::kill(_pid, SIGCONT);
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
    int connetti() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(porta);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect al relè");
        return fd;
    }
    // Congela e sgela il relè: le connessioni restano aperte, non passa più niente.
    void congela(bool si) const { ::kill(_pid, si ? SIGSTOP : SIGCONT); }
    int porta = 0;

  private:
    pid_t _pid = -1;
};

}  // namespace prove
