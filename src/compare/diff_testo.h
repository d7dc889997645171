#pragma once
// Le differenze fra due testi riga per riga, nel formato di diff -u (tre righe di
// contesto), per mostrare che cosa cambia fra il file locale e quello sul server
// prima di trasferirlo. Nessun widget.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ormeggio {

// Oltre questa misura un file non si confronta come testo.
inline constexpr size_t MASSIMO_TESTO_DIFFERENZE = 1u << 20;

// Testo: nessun byte NUL (i file binari ne hanno quasi sempre nei primi KiB).
bool e_testo(std::string_view s);

// Le righe "--- a", "+++ b" e i blocchi "@@ -x,y +z,w @@" con le righe " ", "-", "+";
// vuoto se i testi sono uguali. Il tratto diverso si allinea con la sottosequenza
// comune più lunga quando è abbastanza piccolo, altrimenti tutto tolto e poi
// tutto messo (giusto, non il più corto).
std::string differenze_testo(std::string_view a, std::string_view b, const std::string& nome_a,
                             const std::string& nome_b);

}  // namespace ormeggio
