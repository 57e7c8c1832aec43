// Small serial-port library: a builder that opens and configures a device, and
// a port handle whose private I/O thread hands received bytes to a callback.
// Errors are std::error_code values; nothing here throws on ordinary failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace movrek::usb {

enum class SerialError : int {
  Success = 0,
  PortNotFound = 1,
  PermissionDenied = 2,
  InvalidArgument = 3,
  DeviceDisconnected = 4,
  ParseError = 5,
  ValueOutOfRange = 6,
};

class SerialErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const SerialErrorCategory& get_serial_category();
std::error_code make_error_code(SerialError error);

enum class Parity : uint32_t { None = 0, Odd = 1, Even = 2 };
enum class StopBits : uint32_t { One = 0 };

struct SerialPortInfo {
  std::string port_name;
  std::string description;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;
  std::string manufacturer;
};

std::ostream& operator<<(std::ostream& os, const SerialPortInfo& info);

// Either a value or the error that prevented it.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(std::error_code error) : state_(error) {}

  bool has_value() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &std::get<T>(state_); }
  std::error_code error() const {
    const auto* error = std::get_if<std::error_code>(&state_);
    return error ? *error : std::error_code{};
  }

 private:
  std::variant<T, std::error_code> state_;
};

class Serial;

class SerialBuilder {
 public:
  SerialBuilder& buad_rate(uint32_t rate);
  SerialBuilder& parity(Parity parity);
  SerialBuilder& stop_bits(StopBits stop_bits);
  Expected<Serial> open(std::string_view path) const;
  Expected<Serial> open(const SerialPortInfo& info) const;

 private:
  uint32_t baud_rate_ = 0;
  Parity parity_ = Parity::None;
  StopBits stop_bits_ = StopBits::One;
};

class Serial {
 public:
  using DataCallback = std::function<void(std::span<const uint8_t>)>;

  // How long write() waits for a device that has stopped taking bytes (its driver buffer is
  // full) before it gives up with std::errc::timed_out. Long enough for a busy but healthy
  // device, short enough that a control loop and a disconnect never hang on a stuck one.
  static constexpr std::chrono::milliseconds kWriteTimeout{20};

  static SerialBuilder builder();

  Serial();
  Serial(Serial&& other) noexcept;
  Serial& operator=(Serial&& other) noexcept;
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;
  ~Serial();

  // Runs on the I/O thread; the span is valid only during the call. An empty function changes
  // nothing; the first non-empty one starts reading, later ones replace it between two chunks.
  // Reading stops for good at the first read error (the device is gone); writes then fail too,
  // and the callback is called once more with an empty span to say so.
  // The callback may close or destroy this Serial; the I/O thread then finishes by itself.
  void on_data(DataCallback callback);
  // Synchronous: returns once every byte is in the driver, or after kWriteTimeout with
  // std::errc::timed_out (bytes written before that stay written). Empty code on success;
  // DeviceDisconnected once the port is closed or gone.
  std::error_code write(std::span<const uint8_t> data);
  // False once closed, and from the moment the device reported that it is gone (a read error
  // or hang-up: the cable was pulled). A gone port is never written to again.
  bool is_open() const;
  void close();

 private:
  friend class SerialBuilder;
  struct Impl;
  static void destroy(std::unique_ptr<Impl>& impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::usb

template <>
struct std::is_error_code_enum<movrek::usb::SerialError> : std::true_type {};
