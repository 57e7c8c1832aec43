#include "serial/output_queue.hpp"

#include <sys/ioctl.h>
#include <termios.h>

namespace movrek::usb {

size_t queued_output_bytes(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return size_t(queued);
}

void discard_queued_output(int fd) {
  if (fd >= 0) ::tcflush(fd, TCOFLUSH);
}

OutputQueue& driver_output_queue() {
  static OutputQueue queue;
  return queue;
}

}  // namespace movrek::usb
