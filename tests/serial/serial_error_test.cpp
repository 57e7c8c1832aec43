/*
 * Pins the text and identity that serial errors and printed port descriptions show to callers,
 * using fixed values and string streams without opening a device.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "movrek/usb/serial.hpp"

namespace movrek::usb {
namespace {

TEST(SerialErrorCategory, NamesEveryValueAndCallsTheRestUnknown) {
  // Plain numbers tie each message to its value; 7 and -1 end up with the same text.
  const struct {
    int value;
    const char* message;
  } cases[] = {
      {0, "Success"},         {1, "PortNotFound"},       {2, "PermissionDenied"},
      {3, "InvalidArgument"}, {4, "DeviceDisconnected"}, {5, "ParseError"},
      {6, "ValueOutOfRange"}, {7, "UnknownError"},       {-1, "UnknownError"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_serial_category().message(c.value), c.message) << c.value;
  EXPECT_STREQ(get_serial_category().name(), "SerialErrorCategory");
}

TEST(SerialErrorCategory, ErrorCodesCarryTheOneCategoryInstance) {
  const std::error_code error = SerialError::DeviceDisconnected;  // through is_error_code_enum
  EXPECT_EQ(error.value(), 4);
  // Error codes are equal only if value and category object both match, so a second instance would
  // break comparisons. Value 4 in the system category is a different error.
  EXPECT_EQ(&error.category(), &get_serial_category());
  EXPECT_EQ(error, make_error_code(SerialError::DeviceDisconnected));
  EXPECT_NE(error, std::error_code(4, std::system_category()));
}

TEST(SerialPortInfo, PrintsEveryFieldWithLowerCaseHexIdsAndLeavesTheStreamDecimal) {
  const SerialPortInfo info{"/dev/ttyACM0", "Movrek arm", 42, 0xABCD, "SN-0042", "Quivano"};
  std::ostringstream os;
  os << std::hex << std::uppercase << std::showbase;  // a caller's formatting must not leak into the ids
  // Printing does not restore the caller's flags but leaves the stream decimal: with hex still
  // set, 255 would come out as 0XFF.
  os << info << ' ' << 255;
  EXPECT_EQ(os.str(),
            "SerialPortInfo{port_name: \"/dev/ttyACM0\", description: \"Movrek arm\", vendor_id: 0x2a, "
            "product_id: 0xabcd, serial_number: \"SN-0042\", manufacturer: \"Quivano\"} 255");
}

TEST(SerialPortInfo, PrintsZeroIdsAsASingleDigit) {
  std::ostringstream os;
  os << SerialPortInfo{};
  EXPECT_EQ(os.str(),
            "SerialPortInfo{port_name: \"\", description: \"\", vendor_id: 0x0, product_id: 0x0, "
            "serial_number: \"\", manufacturer: \"\"}");
}

}  // namespace
}  // namespace movrek::usb
