#pragma once
// La riscrittura sul posto di un file locale esistente: stesso inode, quindi
// stesso proprietario, gruppo e modo, e mai scritto a metà. Il suo diario
// (diario_riscritture.h) la ripara se il programma muore nel mezzo.
// Thread: uno di lavoro (il file può essere grande).
#include <string>

namespace ormeggio {

// Il contenuto di `nuovo` dentro il file esistente `esistente`, sul posto. Prima
// si riserva lo spazio e si mette da parte (accanto, 600) una copia del contenuto
// vecchio, resa durevole; solo allora si riscrive. Se la riscrittura fallisce il
// vecchio contenuto si rimette dalla copia. Un file che non si può aprire in
// scrittura dà il messaggio "non e' scrivibile" con il suo modo.
// std::runtime_error con il messaggio per l'utente.
// Il file esistente non si apre attraverso un collegamento di un altro utente (in
// una cartella condivisa porterebbe la scrittura nei file di chi l'ha messo).
void riscrivi_sul_posto(const std::string& nuovo, const std::string& esistente);
// Lo stesso, con il contenuto nuovo letto dal descrittore dato (dall'inizio).
void riscrivi_sul_posto(int nuovo, const std::string& esistente);

}  // namespace ormeggio
