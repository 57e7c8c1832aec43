#include "pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

namespace movrek::sim {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

// How long a frame that went out in part may wait for room for the rest.
constexpr auto kFinishFrameWait = std::chrono::milliseconds(50);

}  // namespace

PseudoTerminal::PseudoTerminal() {
  char name[PATH_MAX] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw_errno("openpty");
  device_ = name;
  termios settings{};
  if (::tcgetattr(slave_, &settings) == 0) {
    ::cfmakeraw(&settings);
    ::tcsetattr(slave_, TCSANOW, &settings);
  }
  // Telemetry must never stall on a client that does not read.
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PseudoTerminal::write_all(std::span<const uint8_t> bytes) {
  const auto give_up = std::chrono::steady_clock::now() + kFinishFrameWait;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // Queue full: drop a frame not yet started; finish one already under way.
    if (done == 0) return false;
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd writable{master_, POLLOUT, 0};
    ::poll(&writable, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  return true;
}

void DeviceLink::point_to(const std::string& device) {
  if (path_.empty()) return;
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    errno = EEXIST;
    throw_errno("--link path exists and is not a symlink");
  }
  const std::string temporary = path_ + ".tmp" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(device.c_str(), temporary.c_str()) != 0) throw_errno("symlink");
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    throw_errno("rename");
  }
  target_ = device;
}

void DeviceLink::remove() {
  if (target_.empty()) return;
  char current[PATH_MAX];
  const ssize_t n = ::readlink(path_.c_str(), current, sizeof current - 1);
  // Someone else's link by now (another simulator took the path): leave it.
  if (n >= 0 && std::string(current, size_t(n)) == target_) ::unlink(path_.c_str());
  target_.clear();
}

}  // namespace movrek::sim
