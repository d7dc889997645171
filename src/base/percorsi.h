#pragma once
// Percorsi POSIX del server (e dei file locali) fatti a mano, byte per byte: un
// nome non UTF-8 resta com'è.
#include <string>
#include <string_view>

namespace ormeggio {

// Cartella e nome con una "/" in mezzo, senza raddoppiarla dopo la radice.
inline std::string unisci(const std::string& cartella, std::string_view nome) {
    std::string r = cartella;
    if (!r.empty() && r.back() != '/') r += '/';
    r += nome;
    return r;
}

// La cartella che contiene il percorso: "/" per la radice, "." senza "/".
inline std::string cartella_di(const std::string& percorso) {
    const size_t k = percorso.rfind('/');
    if (k == std::string::npos) return ".";
    return k == 0 ? "/" : percorso.substr(0, k);
}

// Un nome che un server può dare a una voce di una cartella: non vuoto, non "." o
// "..", senza "/" né NUL. Un altro farebbe uscire dalla cartella chi lo unisce.
inline bool nome_di_voce_valido(std::string_view nome) {
    return !nome.empty() && nome != "." && nome != ".." &&
           nome.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Un percorso relativo che resta sotto la sua cartella: componenti validi separati
// da una "/" sola, né "/" in testa né in coda.
inline bool relativo_valido(std::string_view percorso) {
    for (;;) {
        const size_t k = percorso.find('/');
        if (!nome_di_voce_valido(percorso.substr(0, k))) return false;
        if (k == std::string_view::npos) return true;
        percorso.remove_prefix(k + 1);
    }
}

// L'ultimo componente, senza le "/" finali.
inline std::string ultimo_componente(std::string percorso) {
    while (percorso.size() > 1 && percorso.back() == '/') percorso.pop_back();
    const size_t k = percorso.rfind('/');
    return k == std::string::npos ? percorso : percorso.substr(k + 1);
}

}  // namespace ormeggio
