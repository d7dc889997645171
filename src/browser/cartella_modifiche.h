#pragma once
// La cartella privata delle copie in modifica: ormeggio-modifica-XXXXXX (700) in
// XDG_RUNTIME_DIR, o in /tmp se non c'è. Le copie possono essere di file che sul
// server legge solo root: se il programma cade, la cartella non deve restare. Chi
// la crea la tiene con un flock sulla cartella stessa finché vive, e solo dopo ci
// mette il segno BLOCCO; all'avvio successivo una cartella con il segno e il
// blocco libero è di un'esecuzione finita e si toglie. Nessun widget; da
// qualsiasi thread.
#include <string>
#include <vector>

#include "base/descrittore.h"

namespace ormeggio {

inline constexpr const char* PREFISSO_MODIFICHE = "ormeggio-modifica-";
inline constexpr const char* SEGNO_BLOCCO_MODIFICHE = ".blocco";

// Dove nascono le cartelle: XDG_RUNTIME_DIR se è una cartella, altrimenti /tmp.
std::string base_modifiche();
// Dove possono essere rimaste: XDG_RUNTIME_DIR (se è una cartella) e /tmp, ciascuna
// una volta. Si legge l'ambiente: dal thread dell'interfaccia.
std::vector<std::string> basi_modifiche();

// Crea la cartella in base e la tiene: il blocco resta preso finché blocco è
// aperto (chiuderlo dopo averla tolta). Eccezione (std::runtime_error) con il
// messaggio se non si può.
std::string crea_cartella_modifiche(const std::string& base, Descrittore& blocco);

// Toglie dalle basi le cartelle rimaste da esecuzioni finite: solo quelle di
// questo utente, che non sono collegamenti, con il prefisso, 700, con il segno e
// con il blocco libero. Restituisce quelle tolte.
std::vector<std::string> togli_modifiche_rimaste(const std::vector<std::string>& basi);

}  // namespace ormeggio
