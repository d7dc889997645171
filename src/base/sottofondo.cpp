#include "base/sottofondo.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace ormeggio {

void in_sottofondo(std::function<void()> lavoro) {
    std::thread([lavoro = std::move(lavoro)] {
        // Il confine del thread: un'eccezione che arrivasse fin qui chiuderebbe il
        // programma (std::terminate) con tutto ciò che l'utente sta facendo.
        try {
            lavoro();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ormeggio: lavoro in sottofondo fallito: %s\n", e.what());
        } catch (...) {
            std::fputs("ormeggio: lavoro in sottofondo fallito\n", stderr);
        }
    }).detach();
}

}  // namespace ormeggio
