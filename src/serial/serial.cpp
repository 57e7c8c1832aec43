#include "movrek/usb/serial.hpp"
#include "serial/fork_registry.hpp"
#include "serial/output_queue.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Opens the device as asio would (non-blocking, no controlling terminal, raw line settings) but
// close-on-exec, so a program the owner starts (system(), popen(), a subprocess) never inherits
// the port or its lock.
int open_raw_device(const std::string& path, std::error_code& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = {errno, std::system_category()};
    return -1;
  }
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0) {
    ::cfmakeraw(&settings);
    settings.c_iflag |= IGNPAR;
    settings.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &settings) == 0) return fd;
  }
  error = {errno, std::system_category()};
  ::close(fd);
  return -1;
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

asio::serial_port_base::stop_bits::type to_asio(StopBits) {
  return asio::serial_port_base::stop_bits::one;  // the one value StopBits has
}

}  // namespace

// A port's lifecycle, and who moves it on:
//
//   state              marked by                           entered from, by
//   constructed        loop Waiting, not usable            Serial()
//   open               usable, registered; the I/O thread  constructed, by open() on the
//                      waits on `loop`                     caller's thread
//   reading            loop Running                        open, by on_data() on the caller's
//                                                          thread
//   device gone        not usable (still open)             open or reading: the I/O thread's read
//                                                          error, or a write()/read() that sees
//                                                          the hang-up, on the caller's thread
//   closed             port closed, I/O thread ended       any, by close() on the caller's thread
//                      (loop Skipped if it never ran)      (joins the I/O thread), or on the I/O
//                                                          thread from its callback (the thread
//                                                          returns once the callback does)
//   orphaned           orphaned                            closed, by destroy() from the callback:
//                                                          the I/O thread frees the Impl
//   detached in child  not usable, descriptor on           open or reading, by the at-fork child
//                      /dev/null; abandoned once closed    handler; the child's close() only drops
//                                                          its copy of the descriptor
//
// An open() that fails once registered leaves the port registered and not usable until close()
// (the Serial's end) undoes it.
struct Serial::Impl final : ForkRegistry::Member {
  // The I/O thread runs the event loop only once on_data() starts reading: the loop watches the
  // descriptor and would wake for every chunk that arrives, even for a port its owner reads
  // itself (read()). Until then the thread waits; close() ends it without the loop.
  enum class Loop { Waiting, Running, Skipped };

  asio::io_context io{1};
  asio::serial_port port{io};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
  std::jthread io_thread;
  std::array<uint8_t, 4096> rx_buffer{};
  DataCallback callback;
  std::atomic<Loop> loop{Loop::Waiting};
  std::atomic<bool> usable{false};  // open, and the device has not reported that it is gone
  pid_t owner = ::getpid();         // a forked child's copy is not ours to shut down
  bool abandoned = false;           // the forked child has dropped its copy of the descriptor
  bool orphaned = false;            // destroyed from its own callback: the I/O thread frees it
  bool registered = false;          // in the ForkRegistry

  ~Impl() { close(); }

  std::error_code open(const std::string& path, uint32_t baud_rate, Parity parity, StopBits stop_bits);
  void start_read();
  void replace_callback(DataCallback replacement);
  std::error_code write(std::span<const uint8_t> data);
  Expected<size_t> read(std::span<uint8_t> into);
  void close();
  void close_port();
  void detach_in_child(int null_device) override {
    usable = false;
    if (null_device >= 0 && port.is_open()) ::dup3(null_device, port.native_handle(), O_CLOEXEC);
  }
  bool reading() const { return loop.load() == Loop::Running; }
  bool on_io_thread() const {
    return io_thread.joinable() && io_thread.get_id() == std::this_thread::get_id();
  }
  bool in_forked_child() const { return owner != ::getpid(); }
};

std::error_code Serial::Impl::open(const std::string& path, uint32_t baud_rate, Parity parity,
                                   StopBits stop_bits) {
  std::error_code error;
  const int fd = open_raw_device(path, error);
  if (fd < 0) return error;
  port.assign(fd, error);
  if (error) {
    ::close(fd);
    return as_system_error(error);
  }
  ForkRegistry::instance().add(this);
  registered = true;
  // One owner per device: a second client would steal the first one's bytes. flock holds for
  // root too, and the lock goes with the open file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return {errno == EWOULDBLOCK ? EBUSY : errno, std::system_category()};
  // Whatever the line buffered before this open belongs to no one now (telemetry of a second
  // ago, answers to an earlier owner's requests): the owner starts from what arrives next.
  ::tcflush(fd, TCIFLUSH);
  request_low_latency(fd);
  // Checked here because asio's own table depends on which B* constants the C library defines.
  if (std::ranges::find(kSupportedBaudRates, baud_rate) == std::ranges::end(kSupportedBaudRates)) {
    return {EINVAL, std::system_category()};
  }
  port.set_option(asio::serial_port_base::baud_rate(baud_rate), error);
  if (error) return as_system_error(error);
  port.set_option(asio::serial_port_base::parity(to_asio(parity)), error);
  if (error) return as_system_error(error);
  // Set, not assumed: an earlier program may have left the line at two stop bits.
  port.set_option(asio::serial_port_base::stop_bits(to_asio(stop_bits)), error);
  if (error) return as_system_error(error);
  work_guard =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
  try {
    io_thread = std::jthread([this] {
      loop.wait(Loop::Waiting);
      if (loop == Loop::Running) io.run();
      if (orphaned) delete this;
    });
  } catch (const std::system_error& failure) {
    return failure.code();  // no thread to be had: the port is closed again by the caller
  }
  usable = true;
  return {};
}

void Serial::Impl::start_read() {
  struct Reader {
    Impl* impl;
    void operator()(const std::error_code& error, std::size_t count) const {
      // Any error ends reading for good (would-block and interrupted reads are retried inside
      // asio and never get here). operation_aborted is close() cancelling us; everything else on
      // a tty (EIO, or end of file once the device is gone or the line hung up) fails again at
      // once, so re-arming would spin this thread until close(). A dead port stays quiet and
      // refuses writes; the owner opens a new port.
      if (error) {
        if (error != asio::error::operation_aborted) impl->usable = false;
        return;
      }
      impl->callback(std::span<const uint8_t>(impl->rx_buffer.data(), count));
      if (impl->port.is_open()) impl->start_read();  // the callback may have closed the port
    }
  };
  port.async_read_some(asio::buffer(rx_buffer), Reader{this});
}

// Once reads are under way the callback belongs to the I/O thread, which may be inside it right
// now; the replacement is installed there, between two read completions. A loop that has stopped
// (the callback closed the port) runs nothing more: its thread is joined and the replacement
// installed here.
void Serial::Impl::replace_callback(DataCallback replacement) {
  auto pending = std::make_shared<DataCallback>(std::move(replacement));
  auto install = [this, pending] {
    if (*pending) callback = std::move(*pending);
  };
  if (!io_thread.joinable()) return install();
  if (io.get_executor().running_in_this_thread()) {
    asio::post(io, install);  // called from the callback itself, which must finish first
    return;
  }
  auto installed = asio::post(io, asio::use_future(install));
  while (installed.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (!io.stopped()) continue;
    io_thread.join();
    if (installed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) install();
    return;
  }
}

// The descriptor is non-blocking: a full driver buffer is waited out with poll(), for at most
// kWriteTimeout in all, so a device that stops reading cannot hold the writer.
std::error_code Serial::Impl::write(std::span<const uint8_t> data) {
  const int fd = port.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data = data.subspan(size_t(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) {
      const int failure = errno;
      if (failure == EIO || failure == ENXIO || failure == ENODEV) usable = false;  // hung up
      return {failure, std::system_category()};
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, int(left.count()));  // errors and hang-ups show in the next write
  }
  return {};
}

// A hung-up line reads as end of file or EIO: the device has gone, as for the I/O thread's reads.
Expected<size_t> Serial::Impl::read(std::span<uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(port.native_handle(), into.data(), into.size());
    if (got > 0) return size_t(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t(0);
    usable = false;
    if (got == 0) return make_error_code(SerialError::DeviceDisconnected);
    return std::error_code(errno, std::system_category());
  }
}

// In a child forked while the port was open, the I/O thread exists only in the parent and the
// event loop's state is shared with it: the child only drops its copy of the descriptor.
// Closing through asio would unregister the parent's descriptor, and stopping or destroying the
// loop could wait on a lock that the parent's I/O thread held at the fork.
void Serial::Impl::close() {
  usable = false;
  if (registered) ForkRegistry::instance().remove(this);
  registered = false;
  if (in_forked_child()) {
    if (!abandoned && port.is_open()) ::close(port.native_handle());
    abandoned = true;
    return;
  }
  if (on_io_thread()) {
    // From inside the callback: the thread cannot join itself. It returns from run() as soon as
    // the callback does.
    close_port();
    work_guard.reset();
    io.stop();
    return;
  }
  if (io_thread.joinable()) {
    if (Loop waiting = Loop::Waiting; loop.compare_exchange_strong(waiting, Loop::Skipped)) {
      loop.notify_one();  // never read through on_data(): the thread ends without the loop
    } else {
      // Closed on the I/O thread, so closing cannot race a read being re-armed there.
      asio::post(io, [this] {
        close_port();
        io.stop();
      });
    }
    io_thread.join();
  }
  close_port();
  work_guard.reset();
  io.stop();
}

// A CDC ACM tty closed with output still queued waits for the driver to drain it, 30 s by
// default, and a device that stopped reading never drains it: what was not sent is discarded. Only
// then: a pseudo-terminal reports no queue, and a discard there would take back the last frames
// written (an emergency stop written just before the close) that its device has yet to read.
// The lock is given up first: a child forked a moment ago still holds a copy of the descriptor
// until its at-fork handler has run, whenever the scheduler lets it, and the lock would go only
// with the last copy; an unlock frees it for every copy at once, so the owner can open the device
// again now.
void Serial::Impl::close_port() {
  if (!port.is_open()) return;
  ::flock(port.native_handle(), LOCK_UN);
  if (queued_output_bytes(port.native_handle()) > 0) discard_queued_output(port.native_handle());
  std::error_code ignored;
  port.close(ignored);
}

// Destroys an Impl, or leaves it to whoever may still use it: the I/O thread when its own
// callback destroys the port, the parent when a forked child does (the child keeps the event
// loop's few KB rather than touch state it shares with the parent's I/O thread).
void Serial::destroy(std::unique_ptr<Impl>& impl) {
  if (!impl) return;
  if (impl->in_forked_child()) {
    impl->close();
    impl.release();
    return;
  }
  if (impl->on_io_thread()) {
    impl->close();
    impl->orphaned = true;
    impl->io_thread.detach();
    impl.release();  // deleted by the I/O thread once its callback has returned
    return;
  }
  impl.reset();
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
  if (std::error_code error = serial.impl_->open(std::string(path), baud_rate_, parity_, stop_bits_))
    return error;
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

Serial& Serial::operator=(Serial&& other) noexcept {
  if (this != &other) {
    destroy(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Serial::~Serial() {
  destroy(impl_);
}

void Serial::on_data(DataCallback callback) {
  if (!impl_ || !callback) return;
  if (impl_->reading()) return impl_->replace_callback(std::move(callback));
  impl_->callback = std::move(callback);
  impl_->loop = Impl::Loop::Running;
  impl_->loop.notify_one();
  impl_->start_read();  // the last use of impl_ here: the callback may destroy the port at once
}

std::error_code Serial::write(std::span<const uint8_t> data) {
  if (!is_open()) return make_error_code(SerialError::DeviceDisconnected);
  if (data.empty()) return {};
  return impl_->write(data);
}

Expected<size_t> Serial::read(std::span<uint8_t> into) {
  if (!is_open()) return make_error_code(SerialError::DeviceDisconnected);
  if (into.empty()) return size_t(0);
  return impl_->read(into);
}

int Serial::native_handle() const {
  return is_open() ? impl_->port.native_handle() : -1;
}

bool Serial::is_open() const {
  return impl_ && impl_->usable.load(std::memory_order_relaxed);
}

void Serial::close() {
  if (impl_) impl_->close();
}

}  // namespace movrek::usb
