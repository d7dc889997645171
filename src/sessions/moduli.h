#pragma once
// I moduli caricati al primo uso (portachiavi, client SSH) stanno accanto a
// libormeggio.so: le loro librerie non pesano sull'avvio.
#include <string>

namespace ormeggio {

// Apre il modulo nome_file (RTLD_NOW, RTLD_LOCAL) e ne restituisce il simbolo;
// nullptr se il modulo o il simbolo mancano, con il motivo in *errore.
void* simbolo_del_modulo(const std::string& nome_file, const char* simbolo, std::string* errore);

}  // namespace ormeggio
