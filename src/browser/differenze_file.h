#pragma once
// Che cosa cambia fra un file locale e il suo corrispondente sul server, come
// testo (diff_testo.h), per la finestra del confronto. Il file sul server si
// legge con sudo se la sessione lo usa. Da un thread di lavoro; nessun widget.
#include <optional>
#include <string>

#include "remote/remoto.h"

namespace ormeggio {

struct DifferenzeFile {
    std::optional<std::string> testo;  // le differenze (vuote: uguali)
    std::string motivo;                // perché non si mostrano, se testo manca
};

// c_e_locale, c_e_remoto: se il file c'è da quel lato (un lato che manca vale
// un testo vuoto). Solo testi (nessun NUL) sotto MASSIMO_TESTO_DIFFERENZE.
DifferenzeFile differenze_file(Remoto& r, const std::string& locale, const std::string& remoto,
                               bool c_e_locale, bool c_e_remoto);

}  // namespace ormeggio
