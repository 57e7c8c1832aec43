// A raw pseudo-terminal for the benches, and a blocking write of every byte to a descriptor.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace movrek::bench {

inline bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

// A raw pseudo-terminal: the slave plays the serial device, the master the firmware's end.
struct PseudoTerminal {
  PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::perror("openpty");
    device = name;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  ~PseudoTerminal() {
    close_master();
    ::close(slave);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  int master = -1;
  int slave = -1;
  std::string device;
};

}  // namespace movrek::bench
