#pragma once
// Il solo modo del programma di fare N lavori insieme con un tetto ai thread.
#include <cstddef>
#include <functional>

namespace ormeggio {

// fn(i) per ogni i in [0, n), su al più `massimo` thread nuovi che prendono il
// prossimo indice libero; ritorna quando tutti hanno finito. Un solo lavoro gira
// sul thread chiamante. Se qualche fn solleva, gli altri indici girano lo stesso
// e la prima eccezione risale al chiamante alla fine.
// Thread: qualunque, ma non quello dell'interfaccia (aspetta tutti i lavori).
void in_parallelo(size_t n, size_t massimo, const std::function<void(size_t)>& fn);

}  // namespace ormeggio
