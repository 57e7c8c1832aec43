// Where the client's log lines go: the blocking requests' progress and failures
// ("[Arm] startSession: response OK"). By default each line goes to std::cerr in one write, as it
// always has. A program that wants them in its own log, or nowhere, installs a sink.
#pragma once

#include <string_view>

namespace movrek::usb {

// Called with one whole line, its '\n' included, on the thread that logs it (a caller's, or an
// Arm's worker): it must be thread-safe, return soon and not call into the Arm.
using LogSink = void (*)(std::string_view line);

// Installs `sink` for every Arm in this process; nullptr restores std::cerr. Returns the sink it
// replaces (nullptr for std::cerr).
LogSink setLogSink(LogSink sink);

}  // namespace movrek::usb
