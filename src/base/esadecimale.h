#pragma once
// Byte in esadecimale minuscolo, due cifre per byte, e ritorno.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ormeggio {

std::string esadecimale(const void* byte, size_t n);
inline std::string esadecimale(std::string_view byte) { return esadecimale(byte.data(), byte.size()); }
// I byte di un testo esadecimale (cifre maiuscole o minuscole); assente se la
// lunghezza è dispari o c'è altro.
std::optional<std::string> da_esadecimale(std::string_view testo);

}  // namespace ormeggio
