/*
 * Prints a SerialPortInfo as text, with both ids in hexadecimal and the strings unescaped.
 */
#include <charconv>

#include "movrek/usb/serial.hpp"

namespace movrek::usb {
namespace {

// Lower-case hexadecimal regardless of the caller's uppercase/showbase flags.
void write_hex(std::ostream& os, uint16_t value) {
  // Four digits hold the largest value, ffff, so to_chars always fits; it does not pad, so 0x0483
  // prints as 483.
  char digits[4];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  os.write(digits, result.ptr - digits);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SerialPortInfo& info) {
  os << "SerialPortInfo{port_name: \"" << info.port_name << "\", description: \"" << info.description
     << "\", vendor_id: 0x";
  write_hex(os, info.vendor_id);
  os << ", product_id: 0x";
  write_hex(os, info.product_id);
  // std::dec stays in force afterwards, even if the caller had set std::hex.
  return os << std::dec << ", serial_number: \"" << info.serial_number << "\", manufacturer: \""
            << info.manufacturer << "\"}";
}

}  // namespace movrek::usb
