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

}  // namespace ormeggio::scorrimento
