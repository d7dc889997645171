#pragma once
// Un Treeview con la sua barra di scorrimento verticale e lo scorrimento da tastiera.
#include <string>
#include <utility>
#include <vector>

#include "tk/tk.h"

namespace ormeggio::scorrimento {

// (contenitore, albero): il chiamante dispone il contenitore dove avrebbe messo
// l'albero. Le frecce scorrono la vista solo con -selectmode none.
std::pair<std::string, std::string> treeview_scorrevole(const std::string& parent,
                                                        const std::vector<tk::Obj>& opzioni = {});

// Pagina su/giù, inizio e fine muovono la vista (non la selezione); con frecce
// anche su e giù di una riga. Un clic dà il fuoco all'albero.
void abilita_tastiera(const std::string& tree, bool frecce = false);

// I testi della colonna del nome ("#0") che non ci stanno finiscono con "…" (o,
// con in_mezzo, lo perdono nel mezzo: i percorsi lunghi di un riepilogo si
// distinguono dalla fine), e il testo intero compare in un suggerimento sotto il
// puntatore. Si rifà da sé quando l'albero o la colonna cambiano misura; dopo aver
// cambiato le righe si chiama accorcia_ora. Il testo intero di una riga: testo_intero.
void accorcia_testi(const std::string& tree, bool in_mezzo = false);
void accorcia_ora(const std::string& tree);
// Da chiamare togliendo le righe: i testi interi ricordati non valgono più.
void righe_nuove(const std::string& tree);
std::string testo_intero(const std::string& tree, const std::string& riga);
// Dà a una riga un testo intero nuovo; si riaccorcia appena l'interfaccia è libera.
void cambia_testo(const std::string& tree, const std::string& riga, const std::string& testo);

}  // namespace ormeggio::scorrimento
