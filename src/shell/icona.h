#pragma once
// L'icona del programma nella finestra (la barra delle applicazioni la mostra).
// Le PNG vengono da pacchetto/ormeggio.svg alla compilazione e stanno nella libreria:
// la finestra ha l'icona anche dalla build, senza file installati.
#include <cstddef>
#include <string>

namespace ormeggio {

extern const unsigned char ICONA_PNG_48[];
extern const size_t ICONA_PNG_48_BYTE;
extern const unsigned char ICONA_PNG_128[];
extern const size_t ICONA_PNG_128_BYTE;

// wm iconphoto -default: vale per la finestra e per ogni finestra aperta dopo.
void imposta_icona(const std::string& finestra);

}  // namespace ormeggio
