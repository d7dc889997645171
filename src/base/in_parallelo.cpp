/*
 * Runs fn over indices 0..n-1 on workers that share one atomic counter, so each index is claimed
 * exactly once. The first exception is kept under a mutex and rethrown only after every worker has
 * finished.
 */
#include "base/in_parallelo.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ormeggio {

void in_parallelo(size_t n, size_t massimo, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> prossimo{0};
    std::mutex guardia;
    std::exception_ptr primo;
    auto lavora = [&] {
        for (size_t i; (i = prossimo++) < n;) {
            try {
                fn(i);
            } catch (...) {
                std::lock_guard<std::mutex> l(guardia);
                if (!primo) primo = std::current_exception();
            }
        }
    };
    // Example: n=5 with massimo=0 gives one worker on the calling thread; n=2 with massimo=8 gives
    // two threads; n=0 runs nothing.
    const size_t quanti = std::min(n, std::max<size_t>(massimo, 1));
    if (quanti <= 1) {
        lavora();
    } else {
        std::vector<std::thread> fili;
        fili.reserve(quanti);
        for (size_t k = 0; k < quanti; ++k) fili.emplace_back(lavora);
        for (auto& f : fili) f.join();
    }
    if (primo) std::rethrow_exception(primo);
}

}  // namespace ormeggio
