#pragma once
// La memoria del processo di prova come la vede il sistema: residente adesso e
// picco da quando lo si è azzerato.
#include <fstream>
#include <string>

namespace prove {

// Un campo di /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 se manca.
inline long memoria_kib(const std::string& campo) {
    std::ifstream f("/proc/self/status");
    for (std::string riga; std::getline(f, riga);)
        if (riga.rfind(campo + ":", 0) == 0) return std::stol(riga.substr(campo.size() + 1));
    return -1;
}

// Il picco (VmHWM) riparte dalla memoria residente di adesso.
inline void azzera_picco_memoria() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace prove
