#pragma once
// Copiare il contenuto di un file aperto in un altro aperto, sul posto: stesso
// inode di destinazione, quindi stesso proprietario, gruppo e modo.
#include <string>

namespace ormeggio {

// "percorso: testo dell'errore di sistema", per l'utente.
std::string errore_sistema(const std::string& percorso, int codice);

// Tutto `da` in `a` dalla posizione 0 (senza accorciare `a`); errno del primo
// guasto, 0 se riuscita.
int copia_contenuto(int da, int a);

// `a` diventa uguale a `da`, lunghezza compresa, ed è reso durevole.
int rimetti_contenuto(int da, int a);

}  // namespace ormeggio
