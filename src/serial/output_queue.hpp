// The operating system's output queue of an open tty: the bytes written to it that the device has
// not taken yet. A device that reads slowly leaves seconds of stale frames there, which an
// emergency stop must not wait behind.
#pragma once

#include <cstddef>

namespace movrek::usb {

// Bytes still queued for the device (TIOCOUTQ); 0 when the driver does not say. A pseudo-terminal
// never says: its queue reads as empty however full it is.
size_t queued_output_bytes(int fd);
// Discards what is still queued (tcflush(TCOFLUSH)). The device may then hold the first bytes of a
// frame whose rest it never gets.
void discard_queued_output(int fd);

}  // namespace movrek::usb
