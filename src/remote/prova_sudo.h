#pragma once
// La prova di sudo che il modulo di accesso fa sulla connessione appena aperta,
// data dal motore remoto (il modulo sta un piano sotto e la riceve da chi lo crea).
#include <memory>
#include <optional>
#include <string>

#include "remote/remoto.h"

namespace ormeggio {

inline std::optional<std::string> prova_sudo(std::shared_ptr<ssh::Connessione> client,
                                             std::shared_ptr<ssh::Sftp> sftp,
                                             const std::string& sudo_password) {
    Remoto prova(std::move(client), std::move(sftp), sudo_password);
    return prova.verifica_sudo();
}

}  // namespace ormeggio
