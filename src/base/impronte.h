#pragma once
// Impronte (MD5, SHA-256) di un file letto a blocchi, mai tutto in memoria.
// Thread: qualunque.
#include <cstddef>
#include <functional>
#include <string>

#include "base/libcrypto.h"

namespace ormeggio {

enum class Algoritmo { md5, sha256 };

// leggi(blocco, misura) mette al più `misura` byte in blocco e dice quanti;
// 0 alla fine. Il risultato è in esadecimale minuscolo. Le eccezioni di leggi
// risalgono; std::runtime_error se l'algoritmo non c'è.
std::string impronta_a_blocchi(const Libcrypto& c, Algoritmo algoritmo,
                               const std::function<size_t(char*, size_t)>& leggi,
                               size_t misura_blocco);

// Il contenuto di fd dalla posizione corrente alla fine; std::system_error
// (senza percorso) se la lettura fallisce.
std::string impronta_fd(const Libcrypto& c, Algoritmo algoritmo, int fd, size_t misura_blocco);

}  // namespace ormeggio
