// The log sink, process-wide: read once per line, so it may be changed while Arms run.
#include "arm/log.hpp"

#include <atomic>
#include <iostream>

namespace movrek::usb {
namespace {

std::atomic<LogSink> installed_sink{nullptr};

}  // namespace

LogSink setLogSink(LogSink sink) {
  return installed_sink.exchange(sink);
}

void write_log(std::string_view line) {
  if (const LogSink sink = installed_sink.load()) {
    sink(line);
    return;
  }
  // One write per line: concurrent lines from the caller and the worker stay whole.
  std::cerr.write(line.data(), std::streamsize(line.size()));
}

}  // namespace movrek::usb
