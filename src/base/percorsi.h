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

// L'ultimo componente, senza le "/" finali.
inline std::string ultimo_componente(std::string percorso) {
    while (percorso.size() > 1 && percorso.back() == '/') percorso.pop_back();
    const size_t k = percorso.rfind('/');
    return k == std::string::npos ? percorso : percorso.substr(k + 1);
}

}  // namespace ormeggio
