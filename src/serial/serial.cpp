#include "movrek/usb/serial.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <future>
#include <thread>

namespace movrek::usb {
namespace {

constexpr uint32_t kSupportedBaudRates[] = {
    0,      50,     75,     110,     134,     150,     200,     300,     600,    1200,
    1800,   2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400, 460800,
    500000, 576000, 921600, 1000000, 1152000, 2000000, 3000000, 3500000, 4000000};

// asio reports operating-system errors in a category of its own; ours keep the number in the
// standard system category so that callers can compare them with std::system_category() codes.
std::error_code as_system_error(const std::error_code& error) {
  if (error.category() == asio::system_category()) return {error.value(), std::system_category()};
  return error;
}

// Asks the driver to pass received bytes on at once instead of batching them for a few milliseconds.
// Drivers without serial settings (pseudo-terminals, for one) refuse, and the port works without it.
void request_low_latency(int fd) {
  serial_struct settings{};
  if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) return;
  settings.flags |= ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &settings);
}

asio::serial_port_base::parity::type to_asio(Parity parity) {
  switch (parity) {
    case Parity::Odd:
      return asio::serial_port_base::parity::odd;
    case Parity::Even:
      return asio::serial_port_base::parity::even;
    default:
      return asio::serial_port_base::parity::none;
  }
}

}  // namespace

struct Serial::Impl {
  asio::io_context io{1};
  asio::serial_port port{io};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
  std::jthread io_thread;
  std::array<uint8_t, 4096> rx_buffer{};
  DataCallback callback;
  bool reading = false;

  ~Impl() { close(); }

  std::error_code open(const std::string& path, uint32_t baud_rate, Parity parity);
  void start_read();
  void replace_callback(DataCallback replacement);
  void close();
};

std::error_code Serial::Impl::open(const std::string& path, uint32_t baud_rate, Parity parity) {
  std::error_code error;
  port.open(path, error);
  if (error) return as_system_error(error);
  request_low_latency(port.native_handle());
  // Checked here because asio's own table depends on which B* constants the C library defines.
  if (std::ranges::find(kSupportedBaudRates, baud_rate) == std::ranges::end(kSupportedBaudRates)) {
    return {EINVAL, std::system_category()};
  }
  port.set_option(asio::serial_port_base::baud_rate(baud_rate), error);
  if (error) return as_system_error(error);
  port.set_option(asio::serial_port_base::parity(to_asio(parity)), error);
  if (error) return as_system_error(error);
  work_guard =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
  io_thread = std::jthread([this] { io.run(); });
  return {};
}

void Serial::Impl::start_read() {
  struct Reader {
    Impl* impl;
    void operator()(const std::error_code& error, std::size_t count) const {
      // Any error ends reading for good (would-block and interrupted reads are retried inside
      // asio and never get here). operation_aborted is close() cancelling us; everything else on
      // a tty (EIO, or end of file once the device is gone or the line hung up) fails again at
      // once, so re-arming would spin this thread until close(). A dead port stays quiet:
      // writes report the failure, and the owner opens a new port.
      if (error) return;
      impl->callback(std::span<const uint8_t>(impl->rx_buffer.data(), count));
      impl->start_read();
    }
  };
  port.async_read_some(asio::buffer(rx_buffer), Reader{this});
}

// Once reads are under way the callback belongs to the I/O thread, which may be inside it right
// now; the replacement is installed there, between two read completions.
void Serial::Impl::replace_callback(DataCallback replacement) {
  auto install = [this, replacement = std::move(replacement)]() mutable {
    callback = std::move(replacement);
  };
  if (!io_thread.joinable()) {
    install();
  } else if (io.get_executor().running_in_this_thread()) {
    asio::post(io, std::move(install));  // called from the callback itself, which must finish first
  } else {
    asio::post(io, asio::use_future(std::move(install))).wait();
  }
}

void Serial::Impl::close() {
  if (io_thread.joinable()) {
    // Closed on the I/O thread, so closing cannot race a read being re-armed there.
    asio::post(io, [this] {
      std::error_code ignored;
      port.close(ignored);
      io.stop();
    });
    io_thread.join();
  }
  std::error_code ignored;
  port.close(ignored);
  work_guard.reset();
  io.stop();
}

SerialBuilder& SerialBuilder::buad_rate(uint32_t rate) {
  baud_rate_ = rate;
  return *this;
}

SerialBuilder& SerialBuilder::parity(Parity parity) {
  parity_ = parity;
  return *this;
}

SerialBuilder& SerialBuilder::stop_bits(StopBits stop_bits) {
  stop_bits_ = stop_bits;
  return *this;
}

Expected<Serial> SerialBuilder::open(std::string_view path) const {
  Serial serial;
  if (std::error_code error = serial.impl_->open(std::string(path), baud_rate_, parity_)) return error;
  return serial;
}

Expected<Serial> SerialBuilder::open(const SerialPortInfo& info) const {
  return open(info.port_name);
}

SerialBuilder Serial::builder() {
  return {};
}

Serial::Serial() : impl_(std::make_unique<Impl>()) {}
Serial::Serial(Serial&& other) noexcept = default;
Serial& Serial::operator=(Serial&& other) noexcept = default;
Serial::~Serial() = default;

void Serial::on_data(DataCallback callback) {
  if (!impl_ || !callback) return;
  if (impl_->reading) return impl_->replace_callback(std::move(callback));
  impl_->callback = std::move(callback);
  impl_->reading = true;
  impl_->start_read();
}

std::error_code Serial::write(std::span<const uint8_t> data) {
  if (!impl_ || !impl_->port.is_open()) return make_error_code(SerialError::DeviceDisconnected);
  if (data.empty()) return {};
  std::error_code error;
  asio::write(impl_->port, asio::buffer(data.data(), data.size()), error);
  return as_system_error(error);
}

void Serial::close() {
  if (impl_) impl_->close();
}

}  // namespace movrek::usb
