/*
 * Turns SerialError values into std::error_code by pairing their number with one shared category.
 */
#include <array>

#include "movrek/usb/serial.hpp"

namespace movrek::usb {

const char* SerialErrorCategory::name() const noexcept {
  return "SerialErrorCategory";
}

std::string SerialErrorCategory::message(int value) const {
  static constexpr std::array<const char*, 7> kMessages = {
      "Success",    "PortNotFound",   "PermissionDenied", "InvalidArgument", "DeviceDisconnected",
      "ParseError", "ValueOutOfRange"};
  // Guards the table index: 4 gives "DeviceDisconnected", while -1 or 7 gives "UnknownError".
  if (value < 0 || value >= static_cast<int>(kMessages.size())) return "UnknownError";
  return kMessages[value];
}

const SerialErrorCategory& get_serial_category() {
  // Error codes compare categories by address, so all of them must refer to this one instance.
  static const SerialErrorCategory category;
  return category;
}

std::error_code make_error_code(SerialError error) {
  return {static_cast<int>(error), get_serial_category()};
}

}  // namespace movrek::usb
