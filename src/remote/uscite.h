#pragma once
// Il senso delle uscite dei comandi di lettura sul server, uno per comando, per
// chi li manda da solo (Remoto) e per chi li mette nei suoi script (il caricamento).
// Thread: qualunque.
#include <optional>
#include <string>
#include <string_view>

#include "remote/remoto.h"  // Attributi

namespace ormeggio {

// L'uscita di stat -c '%U|%G|%a': proprietario, gruppo e modo, tutti e tre non
// vuoti e nient'altro; altrimenti nulla.
std::optional<Attributi> attributi_da_stat(std::string_view uscita);

// La prima parola dell'uscita di sha256sum (64 cifre), senza la barra rovescia che
// mette davanti alla riga quando il nome contiene "\" o un a capo; altrimenti nulla.
std::optional<std::string> impronta_da_sha256sum(std::string_view uscita);

}  // namespace ormeggio
