// Uses the installed headers and shared library the way an application would.
#include <cstdio>

#include <movrek/usb/arm.hpp>
#include <movrek/usb/serial.hpp>

int main() {
  movrek::usb::Arm::Config config;
  config.device = "/nonexistent/movrek-usb-install-check";
  movrek::usb::Arm arm(config);
  if (arm.connect()) {
    std::puts("connect() reported success for a missing device");
    return 1;
  }
  const auto error = movrek::usb::make_error_code(movrek::usb::SerialError::PortNotFound);
  std::printf("installed movrek_usb works: missing device refused; %s: %s\n", error.category().name(),
              error.message().c_str());
  return 0;
}
