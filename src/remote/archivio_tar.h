#pragma once
// Lettura di un archivio tar tenuto in memoria (formati GNU e ustar): molti file
// piccoli arrivano da un solo processo sul server invece che da uno per file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ormeggio {

struct VoceTar {
    std::string nome;            // byte grezzi, come nell'archivio
    char tipo = '0';             // '0' file, '5' cartella, '2' collegamento, ...
    unsigned modo = 0;           // i bit dei permessi
    std::string_view contenuto;  // dentro l'archivio passato
    bool e_file() const { return tipo == '0' || tipo == '\0' || tipo == '7'; }
};

// nullopt se l'archivio è troncato, ha una somma di controllo sbagliata o una
// voce che qui non si sa leggere (intestazioni pax): chi chiama non deve fidarsi
// di nessuna parte.
std::optional<std::vector<VoceTar>> leggi_tar(std::string_view archivio);

}  // namespace ormeggio
