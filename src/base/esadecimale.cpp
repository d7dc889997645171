#include "base/esadecimale.h"

namespace ormeggio {

std::string esadecimale(const void* byte, size_t n) {
    static constexpr char CIFRE[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(byte);
    std::string r(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        r[2 * i] = CIFRE[b[i] >> 4];
        r[2 * i + 1] = CIFRE[b[i] & 0xf];
    }
    return r;
}

}  // namespace ormeggio
