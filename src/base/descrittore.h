#pragma once
// Un descrittore di file aperto che si chiude da solo all'uscita dal blocco.
// Thread: quello che lo possiede, come il descrittore stesso.
#include <unistd.h>

#include <utility>

namespace ormeggio {

class Descrittore {
  public:
    explicit Descrittore(int fd = -1) noexcept : _fd(fd) {}
    ~Descrittore() { chiudi(); }
    Descrittore(Descrittore&& altro) noexcept : _fd(std::exchange(altro._fd, -1)) {}
    Descrittore& operator=(Descrittore&& altro) noexcept {
        if (this != &altro) {
            chiudi();
            _fd = std::exchange(altro._fd, -1);
        }
        return *this;
    }
    Descrittore(const Descrittore&) = delete;
    Descrittore& operator=(const Descrittore&) = delete;

    int fd() const noexcept { return _fd; }
    bool aperto() const noexcept { return _fd >= 0; }

    // Chiude subito. Il codice di close() serve a chi ha scritto: una scrittura
    // può fallire solo alla chiusura (spazio finito su un disco di rete).
    int chiudi() noexcept {
        int rc = 0;
        if (_fd >= 0) rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

  private:
    int _fd;
};

}  // namespace ormeggio
