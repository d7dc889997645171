#pragma once
// Le voci di una cartella locale, pronte per le colonne: ogni voce, anche
// nascosta; il tipo segue i collegamenti (un collegamento a una cartella è una
// cartella), permessi e proprietario sono quelli della voce stessa.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/voce.h"

namespace ormeggio {

// (voci nell'ordine della cartella, errore del sistema o assente).
std::pair<std::vector<Voce>, std::optional<std::string>> elenco_locale(const std::string& percorso);

// Il percorso senza separatori doppi, "." e ".." (in modo lessicale, come lo
// si è scritto: "~" non si espande e un percorso relativo resta relativo).
std::string normalizza_percorso(const std::string& percorso);

}  // namespace ormeggio
