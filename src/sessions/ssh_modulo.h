#pragma once
// Il contratto fra libormeggio.so e libormeggio_ssh.so, il modulo con il client
// SSH (la cartella ssh/) e le librerie che si porta dietro: libssh, libcrypto,
// Kerberos. Si carica alla prima connessione o alla prima impronta, non all'avvio.
#include <memory>

#include "base/libcrypto.h"
#include "sessions/ssh/ssh.h"

namespace ormeggio {

struct ApiSsh {
    std::shared_ptr<ssh::Connessione> (*connetti)(const ssh::ParametriConnessione& parametri);
    Libcrypto libcrypto;
};

// Il modulo, caricato una volta sola al primo uso; ssh::Errore se non si carica.
const ApiSsh& api_ssh();
inline const Libcrypto& libcrypto() {
    return api_ssh().libcrypto;
}

}  // namespace ormeggio

extern "C" const ormeggio::ApiSsh* ormeggio_api_ssh();
