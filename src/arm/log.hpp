// The client's one way to log a line (see <movrek/usb/log.hpp>).
#pragma once

#include <string_view>

#include "movrek/usb/log.hpp"

namespace movrek::usb {

void write_log(std::string_view line);

}  // namespace movrek::usb
