/*
 * Builds a camera frame's JSON text by appending to the caller's string. The base64 goes straight
 * into that text, with no second buffer for the image.
 */
#include "camera_message.hpp"

#include <cstdio>

namespace movrek::sim {

void append_base64(std::span<const uint8_t> bytes, std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Absent bytes count as zero bits. One byte left gives two characters and "==", two give three
  // and "=": the single byte 0x4D becomes "TQ==".
  const uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

void write_camera_message(std::string_view name, const CameraFrameStamp& stamp, std::span<const uint8_t> jpeg,
                          std::string& out) {
  char number[64];
  // `key` also carries the punctuation that closes the field before it, so the order of the calls
  // below matters. `opening` is a whole number, or just the quote that starts the image string.
  const auto field = [&](std::string_view key, const char* opening) {
    out += key;
    out += "\": {\"";
    out += name;
    out += "\": ";
    out += opening;
  };
  out.assign("{\"");
  // Microseconds: wall-clock seconds need 16 significant digits for that.
  std::snprintf(number, sizeof number, "%.6f", stamp.wall_seconds);
  field("timestamps", number);
  field("}, \"images", "\"");
  append_base64(jpeg, out);
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(stamp.frame));
  field("\"}, \"frames", number);
  std::snprintf(number, sizeof number, "%.6f", stamp.monotonic_seconds);
  field("}, \"monotonic", number);
  out += "}}";
}

}  // namespace movrek::sim
