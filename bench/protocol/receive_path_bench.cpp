// Receive-path throughput: ArmStatus frames with a little line noise, pushed into
// the receive ring and fed to the parser in 256-byte chunks, dispatched to a
// handler that copies the record out as the status cache would. Compared with
// CRC-16 alone and memcpy over the same bytes; the ratios are printed at the end.
// Target: receive path >= 0.5 x CRC-16 throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "movrek/usb/packets.hpp"
#include "protocol/frame.hpp"
#include "protocol/protocol_stack.hpp"

namespace {

using namespace movrek::usb;
using Stack = CatalogueStack<std::chrono::steady_clock>;

constexpr size_t kFrames = 1000;

struct Stream {
  std::vector<uint8_t> bytes;
  size_t frames = 0;
};

// Every tenth frame is preceded by three noise bytes, one of them a stray start byte.
const Stream& status_stream() {
  static const Stream stream = [] {
    Stream s;
    for (size_t i = 0; i < kFrames; ++i) {
      if (i % 10 == 0) s.bytes.insert(s.bytes.end(), {0x00, 0xA5, 0x3C});
      ArmStatus status{};
      status.seq = uint32_t(i);
      status.q[0] = float(i) * 0.001f;
      const auto frame = frame_packet(status);
      s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
    }
    s.frames = kFrames;
    return s;
  }();
  return stream;
}

void BM_ReceivePath(benchmark::State& state) {
  const Stream& stream = status_stream();
  auto stack = std::make_unique<Stack>(Stack::Config{});
  ArmStatus latest{};
  size_t dispatched = 0;
  stack->set_handler(ArmStatus::cmd, [&](uint16_t, uint32_t, const uint8_t* data, size_t len) {
    std::memcpy(&latest, data, len);
    ++dispatched;
  });
  uint8_t chunk[256];
  for (auto _ : state) {
    for (size_t at = 0; at < stream.bytes.size(); at += 256) {
      stack->rx_push(std::span(stream.bytes.data() + at, std::min<size_t>(256, stream.bytes.size() - at)));
      while (size_t n = stack->rx_pop(chunk, sizeof chunk)) stack->feed(chunk, n);
    }
    benchmark::DoNotOptimize(latest);
  }
  if (dispatched != stream.frames * state.iterations()) state.SkipWithError("frames lost");
  state.SetBytesProcessed(int64_t(state.iterations() * stream.bytes.size()));
  state.counters["frames_per_second"] =
      benchmark::Counter(double(state.iterations() * stream.frames), benchmark::Counter::kIsRate);
}

void BM_Crc16(benchmark::State& state) {
  const Stream& stream = status_stream();
  for (auto _ : state) {
    uint16_t crc = crc16(stream.bytes.data(), stream.bytes.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * stream.bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Stream& stream = status_stream();
  std::vector<uint8_t> copy(stream.bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.bytes.data(), stream.bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * stream.bytes.size()));
}

BENCHMARK(BM_ReceivePath);
BENCHMARK(BM_Crc16);
BENCHMARK(BM_Memcpy);

// Keeps each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
        bytes_per_second[run.benchmark_name()] = it->second.value;
  }
  std::map<std::string, double> bytes_per_second;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& bps = reporter.bytes_per_second;
  const auto receive = bps.find("BM_ReceivePath"), crc = bps.find("BM_Crc16"), copy = bps.find("BM_Memcpy");
  if (receive == bps.end() || crc == bps.end() || copy == bps.end()) return 0;  // filtered run
  std::printf("\nreceive / CRC-16: %.2f (target >= 0.5)\nreceive / memcpy: %.3f\n",
              receive->second / crc->second, receive->second / copy->second);
  return 0;
}
