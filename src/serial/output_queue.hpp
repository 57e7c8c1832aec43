// The operating system's output queue of an open tty: the bytes written to it that the device has
// not taken yet. A device that reads slowly leaves seconds of stale frames there, which an
// emergency stop must not wait behind.
#pragma once

#include <cstddef>

namespace movrek::usb {

// Bytes still queued for the device (TIOCOUTQ); 0 when the driver does not say. A pseudo-terminal
// never says: its queue reads as empty however full it is. A USB CDC ACM port counts its
// unfinished write blocks.
size_t queued_output_bytes(int fd);
// Discards what is still queued (tcflush(TCOFLUSH)). The device may then hold the first bytes of a
// frame whose rest it never gets.
void discard_queued_output(int fd);

// The output queue as a port's writer sees it: by default the driver's own count. Tests put a
// driver in its place that reports a queue, which a pseudo-terminal cannot.
class OutputQueue {
 public:
  virtual ~OutputQueue() = default;
  virtual size_t queued(int fd) const { return queued_output_bytes(fd); }
  // After each write the port took whole.
  virtual void wrote(size_t /*bytes*/) {}
};

// The driver's count, shared by every port.
OutputQueue& driver_output_queue();

}  // namespace movrek::usb
