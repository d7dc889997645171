#pragma once
// Byte in esadecimale minuscolo, due cifre per byte.
#include <cstddef>
#include <string>

namespace ormeggio {

std::string esadecimale(const void* byte, size_t n);

}  // namespace ormeggio
