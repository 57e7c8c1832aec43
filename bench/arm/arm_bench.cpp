// The client's latencies and costs beside the floor each one sits on, measured in one run.
// The fake firmware at the far end of each pseudo-terminal is this program's own: a thread that answers
// requests at once, streams ArmStatus when asked and time-stamps every MIT frame it reads.
//   floors            a 14-byte write echoed back, and one-way writes in either direction;
//   request round trip homeAll, beside the 14-byte echo;
//   telemetry age     the fake firmware writes an ArmStatus until a busy reader sees it in getArmStatus;
//   command-to-wire   sendMitCommand until the fake firmware has read the frame's last byte;
//   caller cost       sendMitCommand and getArmStatus, beside a mutex lock/unlock + 127-byte copy;
//   idle cost         CPU and wake-ups of the client's threads: no telemetry, 500 Hz telemetry,
//                     and unplugged with a request in flight;
//   idle on movrek-sim the same against the virtual arm's own streams (ArmStatus and
//                     GripperStatus), beside a thread that only read()s another movrek-sim;
//   stream            the worker's cost per ArmStatus with and without a telemetry-stream reader,
//                     and the reader's own;
//   emergency stop    emergencyStop() until the device parsed the stop, behind a 1 kHz gripper
//                     stream on a device that reads 64 bytes every 20 ms, beside its read period;
//                     and stops lost to emergencyStop(); disconnect();
//   scaling           one and four Arms, each with 500 Hz telemetry and a 1 kHz MIT stream.
// With arguments, only the sections named run: latency, caller, idle, sim, stream, estop, scaling.
// Each section is a file of its own beside this one.
#include "arm_sections.hpp"
#include "support/bench_threads.hpp"
#include "support/sections.hpp"

int main(int argc, char** argv) {
  using namespace movrek::bench;
  bench_threads.add(this_thread_id());
  const Section sections[] = {{"latency", print_latencies},   {"caller", print_caller_costs},
                              {"idle", print_idle_costs},     {"sim", print_sim_idle},
                              {"stream", print_stream_costs}, {"estop", print_emergency_stop},
                              {"scaling", print_scaling}};
  return run_sections(argc, argv, sections);
}
