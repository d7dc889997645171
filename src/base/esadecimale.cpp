/*
 * Converts bytes to lowercase hexadecimal, two digits per byte, and back. Decoding accepts either
 * case and returns nullopt when the length is odd or any character is not a hex digit.
 */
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

std::optional<std::string> da_esadecimale(std::string_view testo) {
    auto cifra = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (testo.size() % 2) return std::nullopt;
    std::string r(testo.size() / 2, '\0');
    for (size_t i = 0; i < r.size(); ++i) {
        const int alta = cifra(testo[2 * i]), bassa = cifra(testo[2 * i + 1]);
        if (alta < 0 || bassa < 0) return std::nullopt;
        // For example, "aF" gives 10 * 16 + 15 = 175.
        r[i] = static_cast<char>(alta * 16 + bassa);
    }
    return r;
}

}  // namespace ormeggio
