/*
 * Decodes the two PNG icons linked into the library into Tk photo images, then sets them as
 * default window icons, larger image first.
 */
#include "shell/icona.h"

#include "tk/tk.h"

namespace ormeggio {

namespace {

std::string immagine_png(const unsigned char* dati, size_t byte) {
    tk::Obj png(Tcl_NewByteArrayObj(dati, int(byte)));
    return tk::chiama("image", "create", "photo", "-format", "png", "-data", png);
}

}  // namespace

void imposta_icona(const std::string& finestra) {
    tk::chiama("wm", "iconphoto", finestra, "-default",
               immagine_png(ICONA_PNG_128, ICONA_PNG_128_BYTE),
               immagine_png(ICONA_PNG_48, ICONA_PNG_48_BYTE));
}

}  // namespace ormeggio
