// Il client SSH visto da libormeggio.so: connetti passa al modulo, caricato qui.
#include <mutex>
#include <string>

#include "sessions/moduli.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio {

const ApiSsh& api_ssh() {
    static const ApiSsh* caricata = nullptr;
    static std::string errore;
    static std::once_flag una_volta;
    std::call_once(una_volta, [] {
        auto f = reinterpret_cast<const ApiSsh* (*)()>(
            simbolo_del_modulo("libormeggio_ssh.so", "ormeggio_api_ssh", &errore));
        if (f) caricata = f();
    });
    if (!caricata) throw ssh::Errore("client SSH non disponibile: " + errore);
    return *caricata;
}

namespace ssh {

std::shared_ptr<Connessione> Connessione::connetti(const ParametriConnessione& parametri) {
    return api_ssh().connetti(parametri);
}

}  // namespace ssh

}  // namespace ormeggio
