// Table-driven checksums of the frame format. The 256-entry table is computed
// at compile time from the same parameters as the checksum itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc_utils {

template <typename T>
constexpr T reflect(T value, unsigned width) {
  T out = 0;
  for (unsigned bit = 0; bit < width; ++bit) {
    if (value & (T(1) << bit)) out |= T(1) << (width - 1 - bit);
  }
  return out;
}

template <typename T, T Poly, bool RefIn>
constexpr std::array<T, 256> make_crc_table() {
  constexpr unsigned width = sizeof(T) * 8;
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T reg;
    if constexpr (RefIn) {
      // Reflected input: the table holds remainders of the bit-reversed polynomial.
      reg = T(i);
      for (int bit = 0; bit < 8; ++bit)
        reg = (reg & 1) ? T((reg >> 1) ^ reflect<T>(Poly, width)) : T(reg >> 1);
    } else {
      reg = T(T(i) << (width - 8));
      constexpr T top = T(1) << (width - 1);
      for (int bit = 0; bit < 8; ++bit) reg = (reg & top) ? T(T(reg << 1) ^ Poly) : T(reg << 1);
    }
    table[i] = reg;
  }
  return table;
}

template <typename T, T Poly, bool RefIn>
inline constexpr std::array<T, 256> crc_lookup_table = make_crc_table<T, Poly, RefIn>();

// Continues a checksum from its register value; with reflected input the
// register is kept in reflected bit order.
template <typename T, T Poly, bool RefIn>
constexpr T update_crc(T crc, const uint8_t* data, size_t len) {
  constexpr unsigned width = sizeof(T) * 8;
  constexpr const auto& table = crc_lookup_table<T, Poly, RefIn>;
  for (size_t i = 0; i < len; ++i) {
    if constexpr (RefIn) {
      crc = T((width > 8 ? crc >> 8 : 0) ^ table[(crc ^ data[i]) & 0xFF]);
    } else {
      crc = T((width > 8 ? crc << 8 : 0) ^ table[((crc >> (width - 8)) ^ data[i]) & 0xFF]);
    }
  }
  return crc;
}

// `init` is given in the polynomial's normal bit order.
template <typename T, T Poly, bool RefIn, bool RefOut, T XorOut>
constexpr T calculate_crc(const uint8_t* data, size_t len, T init) {
  constexpr unsigned width = sizeof(T) * 8;
  T crc = update_crc<T, Poly, RefIn>(RefIn ? reflect<T>(init, width) : init, data, len);
  if constexpr (RefIn != RefOut) crc = reflect<T>(crc, width);
  return T(crc ^ XorOut);
}

}  // namespace crc_utils
