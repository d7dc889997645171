/*
 * Opens a shared object in the folder of the binary that contains this code and looks up one
 * symbol in it.
 */
#include "sessions/moduli.h"

#include <dlfcn.h>

namespace ormeggio {

void* simbolo_del_modulo(const std::string& nome_file, const char* simbolo, std::string* errore) {
    Dl_info info{};
    std::string cartella = ".";
    // dladdr on this very function gives the path of the library holding it; without a path or a
    // slash, the current directory "." is used.
    if (::dladdr(reinterpret_cast<void*>(&simbolo_del_modulo), &info) && info.dli_fname) {
        std::string f = info.dli_fname;
        auto barra = f.rfind('/');
        if (barra != std::string::npos) cartella = f.substr(0, barra);
    }
    void* h = ::dlopen((cartella + "/" + nome_file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        *errore = e ? e : nome_file;
        return nullptr;
    }
    void* s = ::dlsym(h, simbolo);
    if (!s) *errore = nome_file + " senza " + simbolo;
    return s;
}

}  // namespace ormeggio
