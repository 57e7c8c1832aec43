#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include "serial/serial_test_support.hpp"
#include "support/eventually.hpp"
#include "support/forked.hpp"

namespace movrek::usb {
namespace {

using namespace movrek::usb::testing;

// The message after the expectation is evaluated only when it fails, so error() is never asked of
// a successful result.
Serial open_port(const PseudoTerminal& pty) {
  auto opened = Serial::builder().buad_rate(115200).open(pty.device());
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return std::move(opened).value();
}

// Counts the processor time of all threads together, so a spinning I/O thread shows while the test
// thread sleeps.
std::chrono::duration<double> process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Settings belong to the line, not to a descriptor, so the test's own slave descriptor shows what
// the port configured through its own.
termios line_settings(const PseudoTerminal& pty) {
  termios settings{};
  EXPECT_EQ(::tcgetattr(pty.slave(), &settings), 0);
  return settings;
}

TEST(SerialOpen, MissingDeviceFailsWithEnoentAndLeavesNoThread) {
  const size_t threads = count_threads();
  SerialPortInfo info;
  info.port_name = "/dev/movrek-no-such-port";
  const auto opened = Serial::builder().buad_rate(115200).open(info);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(count_threads(), threads);
}

TEST(SerialOpen, UnsupportedBaudRateFailsWithEinvalAndClosesTheDevice) {
  PseudoTerminal pty;
  const size_t threads = count_threads();
  const size_t fds = count_open_fds();
  // Linux has termios constants for 1500000 and 2500000, yet they are refused like the two rates
  // without one. 115201 shows that a near miss is not rounded to 115200.
  for (uint32_t rate : {1500000u, 2500000u, 7200u, 115201u}) {
    const auto opened = Serial::builder().buad_rate(rate).open(pty.device());
    ASSERT_FALSE(opened.has_value()) << rate;
    EXPECT_EQ(opened.error(), std::error_code(EINVAL, std::system_category())) << rate;
  }
  // Compared after four refused opens, so a descriptor lost in each would show as four.
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_EQ(count_threads(), threads);
}

TEST(SerialOpen, PseudoTerminalWithoutSerialSettingsOpensNormally) {
  PseudoTerminal pty;
  serial_struct settings{};
  // Guards the premise: if the driver accepted this request, the test would not show that open()
  // carries on after a refusal.
  ASSERT_NE(::ioctl(pty.slave(), TIOCGSERIAL, &settings), 0) << "this driver accepts the low-latency request";
  Serial port = open_port(pty);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  // write() returns an error code, which converts to false when there was no error.
  EXPECT_FALSE(port.write(bytes));
  EXPECT_EQ(pty.receive(3), bytes);
}

TEST(SerialOpen, ConfiguresARawLineAtTheRequestedRateAndParity) {
  // Pseudo-terminals drop PARENB itself, but keep the input-check and odd flags that go with it.
  const struct {
    uint32_t rate;
    speed_t speed;
    Parity parity;
    bool checks_parity;
    bool odd;
  } cases[] = {
      {9600, B9600, Parity::None, false, false},
      {115200, B115200, Parity::Odd, true, true},
      {4000000, B4000000, Parity::Even, true, false},
      {57600, B57600, static_cast<Parity>(7), false, false},
  };
  for (const auto& c : cases) {
    PseudoTerminal pty;
    termios before = line_settings(pty);
    before.c_cc[VMIN] = 0;     // as an earlier program may leave it: idle reads would look like end of file
    before.c_cflag |= CSTOPB;  // two stop bits, likewise
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);

    auto opened =
        Serial::builder().buad_rate(c.rate).parity(c.parity).stop_bits(StopBits::One).open(pty.device());
    ASSERT_TRUE(opened.has_value()) << c.rate << ": " << opened.error().message();
    const termios line = line_settings(pty);
    EXPECT_EQ(::cfgetospeed(&line), c.speed) << c.rate;
    EXPECT_EQ((line.c_iflag & INPCK) != 0, c.checks_parity) << c.rate;
    EXPECT_EQ((line.c_cflag & PARODD) != 0, c.odd) << c.rate;
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.rate;
    EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u) << c.rate;
    EXPECT_EQ(line.c_oflag & OPOST, 0u) << c.rate;
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.rate;
    EXPECT_EQ(line.c_cflag & CSTOPB, 0u) << c.rate;
    EXPECT_EQ(line.c_cc[VMIN], 1) << c.rate;
    EXPECT_EQ(line.c_cc[VTIME], 0) << c.rate;
  }
}

TEST(SerialWrite, BytesReachTheDeviceUnchanged) {
  PseudoTerminal pty;
  Serial port = open_port(pty);
  // Longer than 256 bytes, so the pattern includes newlines, which output processing could expand.
  // Nothing is read until write() has returned, so the line has to buffer it all.
  const auto bytes = byte_pattern(3000);
  EXPECT_FALSE(port.write(bytes));
  EXPECT_EQ(pty.receive(bytes.size()), bytes);
}

TEST(SerialWrite, EmptyWriteSucceedsWithoutTouchingAGoneDevice) {
  PseudoTerminal pty;
  Serial port = open_port(pty);
  // No callback was given, so no read is running that could notice the hang-up. The port still
  // counts as open, and the one-byte write below gets the system's own EIO.
  pty.close_master();
  EXPECT_FALSE(port.write({}));
  const std::vector<uint8_t> byte = {0x5A};
  EXPECT_EQ(port.write(byte), std::error_code(EIO, std::system_category()));
}

TEST(SerialWrite, RefusedWithDeviceDisconnectedWhenThePortIsNotOpen) {
  PseudoTerminal pty;
  Serial closed = open_port(pty);
  closed.close();
  Serial moved_from = open_port(pty);
  // The keeper holds the moved port open, so the refusal comes from the emptied object and not
  // from a closed device.
  Serial keeper(std::move(moved_from));
  Serial built;

  const std::vector<uint8_t> byte = {1};
  for (Serial* port : {&closed, &moved_from, &built}) {
    // The empty write is refused too: the check for an open port comes before the shortcut for
    // empty data.
    for (std::span<const uint8_t> data : {std::span<const uint8_t>(byte), std::span<const uint8_t>()}) {
      const std::error_code error = port->write(data);
      EXPECT_EQ(error.value(), 4);
      EXPECT_EQ(error.message(), "DeviceDisconnected");
      EXPECT_STREQ(error.category().name(), "SerialErrorCategory");
    }
  }
}

TEST(SerialOnData, EmptyCallbackStartsNoReadAndALaterOneDoes) {
  PseudoTerminal pty;
  ChunkSink sink;
  Serial port = open_port(pty);
  port.on_data({});
  const std::vector<uint8_t> bytes = {'a', 'b', 'c'};
  ASSERT_TRUE(pty.send(bytes));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Waits until the bytes are in the line's queue; counting earlier could mistake slow delivery
  // for a read.
  while (pty.pending_input() != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Gives a wrongly started read time to take the bytes.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pty.pending_input(), 3) << "something read the line";

  // The bytes that waited in the line are delivered, not dropped.
  port.on_data(sink.callback());
  EXPECT_EQ(sink.wait_for_bytes(3), bytes);
  EXPECT_EQ(pty.pending_input(), 0);
}

TEST(SerialOnData, AlreadyWaitingBytesArriveInChunksOfAtMostTheBufferSize) {
  PseudoTerminal pty;
  ChunkSink sink;
  Serial port = open_port(pty);
  const auto bytes = byte_pattern(5000);
  ASSERT_TRUE(pty.send(bytes));
  port.on_data(sink.callback());

  const auto chunks = sink.wait_for(bytes.size());
  // 5000 bytes in chunks of at most 4096 need two or more; how they are split beyond that is left
  // open.
  EXPECT_GE(chunks.size(), 2u);
  std::vector<uint8_t> received;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), 4096u);
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(received, bytes);
}

TEST(SerialOnData, SecondCallReplacesTheCallbackWithoutASecondRead) {
  PseudoTerminal pty;
  ChunkSink first;
  ChunkSink second;
  Serial port = open_port(pty);
  port.on_data(first.callback());
  const std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(pty.send(hello));
  ASSERT_EQ(first.wait_for_bytes(hello.size()), hello);

  // The read started for the first callback is still outstanding here, so its next data must go to
  // the new one.
  port.on_data(second.callback());
  // Two reads outstanding would share the one buffer, and a burst would come out scrambled.
  const auto burst = byte_pattern(60000);
  ASSERT_TRUE(pty.send(burst));
  EXPECT_EQ(second.wait_for_bytes(burst.size()), burst);
  // Waiting for zero bytes returns at once with everything so far, which shows that nothing of the
  // burst went to the first sink.
  EXPECT_EQ(first.wait_for_bytes(0), hello);
}

TEST(SerialOnData, CallbackCanHandOverToAnotherFromInsideItself) {
  PseudoTerminal pty;
  ChunkSink first;
  ChunkSink second;
  Serial port = open_port(pty);
  // The lambda replaces itself while it runs. Recording comes first, so nothing it captured is
  // used after the handover.
  port.on_data([&, record = first.callback()](std::span<const uint8_t> chunk) {
    record(chunk);
    port.on_data(second.callback());
  });
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{1}));
  ASSERT_EQ(first.wait_for_bytes(1), std::vector<uint8_t>({1}));
  // The sink can wake the test before the handover is done. The byte still goes to the second
  // sink, because callbacks run one after another on the I/O thread.
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{2}));
  EXPECT_EQ(second.wait_for_bytes(1), std::vector<uint8_t>({2}));
  EXPECT_EQ(first.wait_for_bytes(0), std::vector<uint8_t>({1}));
}

TEST(SerialClose, JoinsTheIoThreadAndASecondCloseIsHarmless) {
  PseudoTerminal pty;
  const size_t threads = count_threads();
  ChunkSink sink;
  Serial port = open_port(pty);
  port.on_data(sink.callback());
  // An open port costs exactly one thread.
  EXPECT_EQ(count_threads(), threads + 1);

  port.close();
  // Checked without waiting, since close() has to join the thread before it returns.
  EXPECT_EQ(count_threads(), threads);
  const auto started = std::chrono::steady_clock::now();
  port.close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // The test's slave descriptor keeps the line alive, so the send succeeds although the port is
  // closed.
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{1, 2}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sink.wait_for_bytes(0).empty());
}

TEST(SerialMove, MovedPortsKeepReadingAndWriting) {
  PseudoTerminal pty;
  ChunkSink sink;
  Serial original = open_port(pty);
  original.on_data(sink.callback());

  // Moves the port while its read is outstanding; the callback has to go on working from the new
  // object.
  Serial constructed(std::move(original));
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{1}));
  EXPECT_EQ(sink.wait_for_bytes(1), std::vector<uint8_t>({1}));

  PseudoTerminal other;
  Serial assigned = open_port(other);
  // Both ports are open here, each with its thread. The assignment must close the one it
  // overwrites, which leaves one thread fewer.
  const size_t threads = count_threads();
  assigned = std::move(constructed);
  EXPECT_EQ(count_threads(), threads - 1) << "the port it held was not closed";

  ASSERT_TRUE(pty.send(std::vector<uint8_t>{2}));
  // The sink adds up over both moves, so byte 1 from before the assignment is still in front.
  EXPECT_EQ(sink.wait_for_bytes(2), std::vector<uint8_t>({1, 2}));
  EXPECT_FALSE(assigned.write(std::vector<uint8_t>{3}));
  EXPECT_EQ(pty.receive(1), std::vector<uint8_t>({3}));
}

TEST(SerialUnplug, GoneDeviceCostsNoCpuAndCloseReturns) {
  PseudoTerminal pty;
  const size_t threads = count_threads();
  ChunkSink sink;
  Serial port = open_port(pty);
  port.on_data(sink.callback());
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{7}));
  // Proves that the read is running before the cable is pulled.
  ASSERT_EQ(sink.wait_for_bytes(1).size(), 1u);

  pty.close_master();
  const auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  // Reads on a hung-up line return at once, so a loop that kept retrying would use close to the
  // full second of processor time.
  EXPECT_LT((process_cpu_time() - cpu_before).count(), 0.2);

  port.close();
  EXPECT_EQ(count_threads(), threads);
}

}  // namespace
}  // namespace movrek::usb

namespace movrek::usb {
namespace {

using namespace movrek::usb::testing;
using movrek::testing::eventually;
using movrek::testing::run_in_forked_child;

TEST(SerialWrite, GivesUpWithinItsBoundWhenTheDeviceStopsReading) {
  PseudoTerminal pty;  // nobody reads the far end: the line's buffer fills and stays full
  Serial port = open_port(pty);
  const auto block = byte_pattern(4096);
  std::error_code error;
  const auto started = std::chrono::steady_clock::now();
  // The loop could write about 4 MB, far more than the line buffers, and stops at the first error.
  for (int i = 0; i < 1000 && !error; ++i) error = port.write(block);
  // Compares with a portable condition, so an equivalent code from another category matches as
  // well.
  EXPECT_EQ(error, std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);

  // Each further write gives up after about the bound, and the port stays usable.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(port.write(block), std::errc::timed_out);
  // Nothing was drained in between; the lower limit shows that the write waited its full time
  // instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - again, Serial::kWriteTimeout);
  EXPECT_TRUE(port.is_open());
}

TEST(SerialOpen, BytesBufferedBeforeTheOpenAreDiscarded) {
  PseudoTerminal pty;
  // Sent while nobody had the port open; a line, so that the still canonical line counts it.
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{1, 2, '\n'}));
  // The bytes must be in the queue before the open; any that arrived later would not be discarded
  // and would reach the sink.
  ASSERT_TRUE(eventually([&] { return pty.pending_input() == 3; }));
  ChunkSink sink;
  Serial port = open_port(pty);
  port.on_data(sink.callback());
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{4}));
  // Bytes arrive in order, so anything left over would come before the 4.
  EXPECT_EQ(sink.wait_for_bytes(1), std::vector<uint8_t>({4}));
}

TEST(SerialOpen, DeviceIsExclusiveUntilItsOwnerCloses) {
  PseudoTerminal pty;
  // The test's own slave descriptor is open on the same line and does not make the device busy.
  Serial first = open_port(pty);
  const size_t threads = count_threads();
  const size_t fds = count_open_fds();

  auto second = Serial::builder().buad_rate(115200).open(pty.device());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::error_code(EBUSY, std::system_category()));
  EXPECT_EQ(count_threads(), threads);
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_FALSE(first.write(std::vector<uint8_t>{1}));  // the owner is undisturbed

  first.close();
  // The port opened here is a temporary and closes again at the end of the statement.
  EXPECT_TRUE(Serial::builder().buad_rate(115200).open(pty.device()).has_value());
}

TEST(SerialUnplug, GonePortReportsItAndIsNotWrittenAgain) {
  PseudoTerminal pty;
  ChunkSink sink;
  Serial port = open_port(pty);
  port.on_data(sink.callback());
  EXPECT_TRUE(port.is_open());

  pty.close_master();
  // The running read notices the hang-up on the I/O thread, so the state changes a little later.
  ASSERT_TRUE(eventually([&] { return !port.is_open(); }));
  // The port's own error instead of EIO shows that the write stopped before reaching the
  // descriptor.
  EXPECT_EQ(port.write(std::vector<uint8_t>{1}), SerialError::DeviceDisconnected);
  port.close();
  EXPECT_FALSE(port.is_open());
}

// The callback may end its own port: closing or destroying it there returns, and the I/O
// thread finishes by itself instead of trying to join itself.
TEST(SerialClose, FromInsideItsOwnCallback) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "close");
    PseudoTerminal pty;
    const size_t threads = count_threads();
    // The optional lets the callback destroy the port as well as close it.
    std::optional<Serial> port = open_port(pty);
    std::atomic<bool> returned{false};
    port->on_data([&](std::span<const uint8_t>) {
      if (destroy) {
        port.reset();
      } else {
        port->close();
      }
      // This goes through the lambda's captures, so the callback being run has to outlive the port
      // that held it.
      returned = true;
    });
    ASSERT_TRUE(pty.send(std::vector<uint8_t>{1}));
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    // Nobody joins the thread in this case, so its end has to be awaited.
    EXPECT_TRUE(eventually([&] { return count_threads() == threads; }));
    if (port) {
      EXPECT_EQ(port->write(std::vector<uint8_t>{1}), SerialError::DeviceDisconnected);
    }
  }
}

// An owner that reads the port itself gets what has arrived, nothing when nothing has, and an
// error once the device has gone, after which the port reads as closed.
TEST(SerialRead, OwnerReadsWhatArrivedWithoutBlocking) {
  PseudoTerminal pty;
  Serial port = open_port(pty);
  std::array<uint8_t, 64> into{};
  auto nothing = port.read(into);
  ASSERT_TRUE(nothing.has_value());
  // Zero bytes with a value means that nothing has arrived; a lost device gives an error instead.
  EXPECT_EQ(nothing.value(), 0u);
  EXPECT_GE(port.native_handle(), 0);

  const auto sent = byte_pattern(40);
  ASSERT_TRUE(pty.send(sent));
  std::vector<uint8_t> got;
  ASSERT_TRUE(eventually([&] {
    auto received = port.read(into);
    // The bytes may come in several pieces, so they are collected until all 40 are there.
    if (received) got.insert(got.end(), into.begin(), into.begin() + std::ptrdiff_t(received.value()));
    return got.size() >= sent.size();
  }));
  EXPECT_EQ(got, sent);

  pty.close_master();
  ASSERT_TRUE(eventually([&] { return !port.read(into).has_value(); }));
  EXPECT_FALSE(port.is_open());
  // The failed read has given up the descriptor too, not just marked the port closed.
  EXPECT_EQ(port.native_handle(), -1);
}

// After the callback has closed its own port the event loop runs nothing more: a new callback
// given from another thread is installed there and then, instead of waiting for the loop.
TEST(SerialOnData, NewCallbackAfterTheOldOneClosedItsPort) {
  PseudoTerminal pty;
  Serial port = open_port(pty);
  std::atomic<bool> closed{false};
  port.on_data([&](std::span<const uint8_t>) {
    port.close();
    closed = true;
  });
  ASSERT_TRUE(pty.send(std::vector<uint8_t>{1}));
  ASSERT_TRUE(eventually([&] { return closed.load(); }));

  // A second thread keeps the wait bounded, so a stuck on_data() is reported as a failure. The
  // future's destructor would still wait for it afterwards.
  auto replaced = std::async(std::launch::async, [&] { port.on_data([](std::span<const uint8_t>) {}); });
  EXPECT_EQ(replaced.wait_for(kPatience), std::future_status::ready) << "on_data waits for a stopped loop";
}

// A forked child drops its copy of an open port without joining the parent's I/O thread or
// unregistering the parent's descriptor; the parent reads and writes on, and the child's copy
// no longer holds the device's lock once the parent lets go.
TEST(SerialFork, ChildDropsItsCopyAndLeavesTheParentsPortAlone) {
  PseudoTerminal pty;
  ChunkSink sink;
  std::optional<Serial> port = open_port(pty);
  port->on_data(sink.callback());

  // Only the forking thread exists in the child, so a join there would wait for a thread that
  // never runs. Both close() and the destructor after it must cope with that.
  EXPECT_EQ(run_in_forked_child([&] {
              port->close();
              port.reset();
              return true;
            }),
            0);

  ASSERT_TRUE(pty.send(std::vector<uint8_t>{9}));
  EXPECT_EQ(sink.wait_for_bytes(1), std::vector<uint8_t>({9}));
  EXPECT_FALSE(port->write(std::vector<uint8_t>{3}));
  EXPECT_EQ(pty.receive(1), std::vector<uint8_t>({3}));
  port.reset();
  EXPECT_TRUE(Serial::builder().buad_rate(115200).open(pty.device()).has_value());
}

// A child forked a moment ago holds a copy of the port's descriptor, on the device and sharing
// its lock, until its at-fork handler runs, which a loaded machine may put off for a while. A bare
// clone() runs no handler at all and keeps that copy until it exits: the owner must still be able
// to close and open the device again meanwhile, and the reopened port owns it alone.
TEST(SerialFork, OwnerReopensWhileAChildStillHoldsItsCopyOfTheDescriptor) {
  PseudoTerminal pty;
  std::optional<Serial> port = open_port(pty);
  int hold[2];  // the child lives until the parent closes its end
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {  // raw system calls only: no at-fork handler has set this copy up
    char byte;
    ::syscall(SYS_close, hold[1]);
    while (::syscall(SYS_read, hold[0], &byte, 1) > 0) {
    }
    ::syscall(SYS_exit_group, 0);
  }
  ::close(hold[0]);

  port.reset();
  auto reopened = Serial::builder().buad_rate(115200).open(pty.device());
  EXPECT_TRUE(reopened.has_value()) << reopened.error().message();
  auto second = Serial::builder().buad_rate(115200).open(pty.device());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::error_code(EBUSY, std::system_category()));

  ::close(hold[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid_t(child), &status, 0), pid_t(child));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// When no thread can be started, opening reports the failure instead of throwing, and leaves
// nothing behind.
TEST(SerialOpen, NoThreadToBeHadIsAnErrorNotAnException) {
  // The limit has to bind an ordinary user, and only root can switch to one.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to a user without threads";
  if (!movrek::testing::kThreadsAfterFork) GTEST_SKIP() << "no threads after fork under this sanitizer";
  PseudoTerminal pty;
  // Done in a child, so that the changed user and the thread limit do not reach the other tests.
  EXPECT_EQ(run_in_forked_child([&] {
              if (!movrek::testing::limit_new_threads(pty.device(), 0)) return false;
              auto opened = Serial::builder().buad_rate(115200).open(pty.device());
              // One thread is the child's own, so the failed open left none behind.
              return !opened.has_value() && opened.error() && count_threads() == 1;
            }),
            0);
}

}  // namespace
}  // namespace movrek::usb
