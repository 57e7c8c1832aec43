// Byte vectors for building and comparing wire data in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace movrek::testing {

using Bytes = std::vector<uint8_t>;

// The wire image of a packed record.
template <class Record>
Bytes bytes_of(const Record& record) {
  Bytes out(sizeof(Record));
  std::memcpy(out.data(), &record, sizeof(Record));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace movrek::testing
