#pragma once
// Il solo modo del programma di far partire un lavoro in sottofondo: un thread
// staccato, che nessuno attende (alla chiusura main esce con std::_Exit, e un
// lavoro ancora in corso non incontra oggetti globali distrutti). Chi lo fa partire
// gli passa per valore o per shared_ptr tutto ciò che usa, e raggiunge
// l'interfaccia solo con tk::sul_thread_ui. Per N lavori insieme con un tetto:
// in_parallelo.h. Thread: qualunque.
#include <functional>

namespace ormeggio {

void in_sottofondo(std::function<void()> lavoro);

}  // namespace ormeggio
