"""movrek-bridge latency, each path beside its floor, measured in one run.

    python bench/bridge/bridge_bench.py [--samples N]   (after the C++ build and pip install .)

The benchmark plays the firmware on a bare pseudo-terminal, so it knows when each frame was
written and read, and is itself the DDS participant on the other side (loopback only):

  status:  ArmStatus written on the pty  ->  its joint_states sample taken by the subscriber
  command: joint_command published       ->  its MIT frame read from the pty
  stop:    emergency_stop published        ->  its frame read from the pty, alone (the floor) and
           right behind a joint_trajectory whose point is 400,000 s away, or one hour away

The subscriber reads with ROS 2's default QoS (reliable, keep last 10), as most ROS 2 nodes do;
the command writer is best effort, as a controller streaming set-points is.

Floors, interleaved with the measured samples: the same frame through a second pty with nothing
in between (pty); the same path through the client alone, the movrek_usb module in this process
on a third pty (client: the status seen by get_arm_status, the command from send_mit_command); and
a JointState from this process's writer to its own reader over DDS (dds). The bridge's share is
the path less the client and DDS floors; the DDS floor stays in one process, so the share still
holds the hop between processes (ddsperf ping/pong over loopback puts that at a few tens of us).
p99 figures follow the machine's load.
"""

import argparse
import os
import random
import select
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
os.environ["CYCLONEDDS_URI"] = f"file://{REPOSITORY / 'bridge' / 'loopback.xml'}"  # before any participant
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

from cyclonedds.core import InstanceState, Policy, Qos, ReadCondition, SampleState, ViewState, WaitSet  # noqa: E402
from cyclonedds.domain import DomainParticipant  # noqa: E402
from cyclonedds.pub import DataWriter  # noqa: E402
from cyclonedds.sub import DataReader  # noqa: E402
from cyclonedds.topic import Topic  # noqa: E402
from cyclonedds.util import duration  # noqa: E402

from movrek_testing.dds_domain import claim_domain  # noqa: E402
from movrek_testing.fake_arm import (ARM_STATUS, EMERGENCY_STOP, MIT_COMMAND, FakeArm, ObedientArm, answer,  # noqa: E402
                                     float32, parse_mit, status_payload)
import movrek_usb  # noqa: E402
import numpy as np  # noqa: E402
from movrek_testing.ros2_types import Duration, Empty, JointState, JointTrajectory, JointTrajectoryPoint, String  # noqa: E402
from movrek_testing.wire import FirmwarePty, FrameReader, frame  # noqa: E402

SENSOR_DATA = Qos(Policy.Reliability.BestEffort, Policy.History.KeepLast(1))
ROS2_DEFAULT = Qos(Policy.Reliability.Reliable(duration(seconds=1)), Policy.History.KeepLast(10))
JOINTS = [f"joint_{j}" for j in range(6)]


def now_us() -> float:
    return time.perf_counter_ns() / 1000


class Subscriber:
    """A JointState reader with ROS 2's default QoS that blocks until a sample arrives."""

    def __init__(self, participant: DomainParticipant, topic: str) -> None:
        self.reader = DataReader(participant, Topic(participant, topic, JointState), qos=ROS2_DEFAULT)
        self.waitset = WaitSet(participant)
        self.waitset.attach(ReadCondition(self.reader, SampleState.Any | ViewState.Any | InstanceState.Any))

    def next(self, timeout_s: float = 1.0) -> tuple[float, JointState] | None:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            self.waitset.wait(duration(seconds=timeout_s))
            samples = self.reader.take(N=1)
            if samples:
                return now_us(), samples[-1]
        return None


class FirmwareSide:
    """Reads frames from a pty master, answering the client's requests on the way."""

    def __init__(self, pty: FirmwarePty) -> None:
        self.pty = pty
        self.reader = FrameReader()

    def wait_for(self, wanted, timeout_s: float = 1.0) -> float | None:
        """Time at which a frame with `wanted(cmd, payload)` true was read; None on time-out."""
        deadline = time.monotonic() + timeout_s
        while (remaining := deadline - time.monotonic()) > 0:
            if not select.select([self.pty.master], [], [], remaining)[0]:
                break
            read_at = now_us()
            for cmd, payload in self.reader.feed(os.read(self.pty.master, 4096)):
                if wanted(cmd, payload):
                    return read_at
                if reply := answer(cmd, payload):
                    self.pty.send(*reply)
        return None

    def answer_pending(self) -> None:
        self.wait_for(lambda cmd, payload: False, timeout_s=0)


def pty_floor(pty: FirmwarePty, client_fd: int, data: bytes, towards_client: bool) -> float:
    """One frame through a bare pty, written and read whole."""
    write_fd, read_fd = (pty.master, client_fd) if towards_client else (client_fd, pty.master)
    start = now_us()
    os.write(write_fd, data)
    received = b""
    while len(received) < len(data):
        select.select([read_fd], [], [])
        received += os.read(read_fd, 4096)
    return now_us() - start


def client_status(arm: movrek_usb.Arm, pty: FirmwarePty, data: bytes, seq: int) -> float | None:
    """ArmStatus written -> seen by get_arm_status (polled without pause)."""
    start = now_us()
    os.write(pty.master, data)
    while arm.get_arm_status()["seq"] != seq:
        if now_us() - start > 1e6:
            return None
    return now_us() - start


def client_command(arm: movrek_usb.Arm, pty: FirmwarePty, q0: float) -> float | None:
    """send_mit_command -> its MIT frame read from the pty."""
    q, zeros = np.array([q0] + [0.0] * 5, np.float32), np.zeros(6, np.float32)
    start = now_us()
    arm.send_mit_command(q, zeros, zeros, zeros, zeros, 0x05)
    read_at = FirmwareSide(pty).wait_for(lambda cmd, payload: cmd == MIT_COMMAND and parse_mit(payload)["q"][0] == q0)
    return read_at - start if read_at else None


def percentiles(values: list[float]) -> tuple[float, float]:
    cuts = statistics.quantiles(values, n=100)
    return statistics.median(values), cuts[98]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--bridge", default=os.environ.get("MOVREK_BRIDGE", REPOSITORY / "build/bridge/movrek-bridge"))
    args = parser.parse_args()
    with claim_domain(range(90, 100)) as domain:  # the tests use 100 to 229
        return (measure(args.samples, str(args.bridge), domain) or one_radian_away(str(args.bridge), domain)
                or stop_behind_trajectories(str(args.bridge), domain))


STOP_PATIENCE_SECONDS = 30


def stop_behind_trajectories(bridge_path: str, domain: int, samples: int = 20) -> int:
    """emergency_stop published -> its frame read, alone and 20 ms behind a long trajectory (being
    planned, or planned and running); a clear-faults request between samples lifts the latch."""
    arm = FakeArm().start()
    arm.stream(500)  # in the control session: the runner plans each trajectory
    bridge = subprocess.Popen([bridge_path, "--device", arm.device, "--domain", str(domain), "--namespace", "bench"],
                              stderr=subprocess.DEVNULL)
    participant = DomainParticipant(domain)

    def writer(name: str, kind):
        return DataWriter(participant, Topic(participant, f"rt/bench/{name}", kind), qos=ROS2_DEFAULT)

    stops, trajectories, requests = writer("emergency_stop", Empty), writer("joint_trajectory", JointTrajectory), \
        writer("request", String)
    replies = DataReader(participant, Topic(participant, "rt/bench/reply", String), qos=ROS2_DEFAULT)

    def stop_latency_ms() -> float | None:
        seen = len(arm.frames(EMERGENCY_STOP))
        sent = time.monotonic()
        stops.write(Empty())
        deadline = sent + STOP_PATIENCE_SECONDS
        while len(frames := arm.frames(EMERGENCY_STOP)) == seen and time.monotonic() < deadline:
            time.sleep(0.0002)
        return (frames[seen][0] - sent) * 1000 if len(frames) > seen else None

    def clear_faults() -> bool:
        replies.take(N=100)
        requests.write(String("clear-faults"))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(reply.data.startswith("clear-faults: ok") for reply in replies.take(N=100)):
                return True
            time.sleep(0.01)
        return False

    rest = [0.0, 0.4, -0.6, 0.0, 0.3, 0.0]
    results: dict[str, list[float]] = {"alone": [], "400,000 s": [], "3,600 s": []}
    try:
        deadline = time.monotonic() + 20
        while stop_latency_ms() is None or not clear_faults():  # until the bridge reads both writers
            if time.monotonic() > deadline:
                print("movrek-bridge did not come up on DDS", file=sys.stderr)
                return 1
        for _ in range(samples):
            for name in results:
                if name != "alone":
                    seconds = float(name.split()[0].replace(",", ""))
                    point = JointTrajectoryPoint(positions=[0.1] + rest[1:], time_from_start=Duration(int(seconds), 0))
                    trajectories.write(JointTrajectory(joint_names=JOINTS, points=[point]))
                    time.sleep(0.02)
                if (latency := stop_latency_ms()) is not None:
                    results[name].append(latency)
                clear_faults()
    finally:
        bridge.terminate()
        bridge.wait(timeout=10)
        arm.close()
    print(f"\nemergency_stop published -> its frame read, {samples} samples each, ms, p50 / max")
    for name, latencies in results.items():
        label = "alone (the floor)" if name == "alone" else f"20 ms behind a trajectory to a point {name} away"
        figures = f"{statistics.median(latencies):8.1f} /{max(latencies):7.1f}" if latencies else "    none"
        lost = samples - len(latencies)
        print(f"{label:<56}{figures}" + (f"   ({lost} not read within {STOP_PATIENCE_SECONDS} s)" if lost else ""))
    return 0


# The motion library's default limits of joint 0, and the firmware's command period.
MAX_VELOCITY, MAX_ACCELERATION, PERIOD = 2.0, 8.0, 1e-3


def one_radian_away(bridge_path: str, domain: int) -> int:
    """A target 1 rad from joint 0, published at 20 Hz for 1.5 s, through the servo and raw: the
    set-points the arm got, beside what the limits allow one period apart (the floor). The far
    end is an arm exactly where its last set-point put it."""
    print("\njoint_command 1 rad away from joint 0, the set-points written (one period apart, seq)")
    print(f"{'mode':<44}{'largest step rad':>18}{'velocity/limit':>16}{'acceleration/limit':>20}")
    print(f"{'floor: the limits, one period apart':<44}{MAX_VELOCITY * PERIOD:18.4f}{1:16.2f}{1:20.2f}")
    for mode in ("servo", "raw"):
        arm = ObedientArm().start()
        arm.stream(500)
        bridge = subprocess.Popen([bridge_path, "--device", arm.device, "--domain", str(domain), "--namespace",
                                   "bench", "--joint-command", mode], stderr=subprocess.DEVNULL)
        try:
            participant = DomainParticipant(domain)
            commands = DataWriter(participant, Topic(participant, "rt/bench/joint_command", JointState),
                                  qos=SENSOR_DATA)
            target = JointState(name=[f"joint_{j}" for j in range(6)], position=[1.0, 0, 0, 0, 0, 0])
            for _ in range(30):
                commands.write(target)
                time.sleep(0.05)
            frames = arm.set_points()
        finally:
            bridge.terminate()
            bridge.wait(timeout=10)
            arm.close()
        if not frames:
            print(f"{mode:<44}no set-point reached the arm")
            continue
        step = velocity = acceleration = 0.0
        previous_q, previous_dq = 0.0, 0.0  # the arm at rest at 0 before the first
        for index, (q, dq, _, seq, _) in enumerate(frames):
            periods = (seq - frames[index - 1].seq) % 65536 if index else 1
            step = max(step, abs(q[0] - previous_q) / periods)
            velocity = max(velocity, abs(dq[0]) / MAX_VELOCITY)
            acceleration = max(acceleration, abs(dq[0] - previous_dq) / (periods * PERIOD) / MAX_ACCELERATION)
            previous_q, previous_dq = q[0], dq[0]
        print(f"{mode:<44}{step:18.4f}{velocity:16.2f}{acceleration:20.2f}")
    return 0


def measure(samples: int, bridge_path: str, domain: int) -> int:
    """Runs the interleaved measurements and prints the table; 1 when the bridge never comes up."""
    arm_pty, floor_pty, client_pty = FirmwarePty(), FirmwarePty(), FirmwarePty()
    floor_fd = os.open(floor_pty.device, os.O_RDWR | os.O_NOCTTY)
    config = movrek_usb.Config()
    config.device = client_pty.device
    client = movrek_usb.Arm(config)
    assert client.connect(), f"cannot open {client_pty.device}"
    firmware = FirmwareSide(arm_pty)
    # A long command time-out: no hold frame interleaves with the measured commands. Raw: each
    # command is one frame, passed on as it is (the servo would spread it over many).
    bridge = subprocess.Popen([bridge_path, "--device", arm_pty.device, "--domain", str(domain),
                               "--namespace", "bench", "--command-timeout-ms", "60000", "--joint-command", "raw"],
                              stderr=subprocess.DEVNULL)
    participant = DomainParticipant(domain)
    states = Subscriber(participant, "rt/bench/joint_states")
    commands = DataWriter(participant, Topic(participant, "rt/bench/joint_command", JointState), qos=SENSOR_DATA)
    loop_writer = DataWriter(participant, Topic(participant, "bench_loop", JointState), qos=ROS2_DEFAULT)
    loop_reader = Subscriber(participant, "bench_loop")
    results: dict[str, list[float]] = {
        name: [] for name in ("status", "command", "pty in", "pty out", "client in", "client out", "dds")
    }
    try:
        seq = 0
        # Until the bridge publishes and reads: statuses and commands go out until both come back.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not results["status"]:
            arm_pty.send(ARM_STATUS, status_payload(seq))
            if states.next(0.05):
                results["status"].append(0)
            seq += 1
            firmware.answer_pending()
        while time.monotonic() < deadline:
            commands.write(JointState(name=JOINTS, position=[0.0] * 6))
            if firmware.wait_for(lambda cmd, payload: cmd == MIT_COMMAND, 0.05):
                break
        else:
            print("movrek-bridge did not come up on DDS", file=sys.stderr)
            return 1
        results["status"].clear()

        for i in range(samples):
            seq += 1
            status = frame(ARM_STATUS, status_payload(seq))
            start = now_us()
            os.write(arm_pty.master, status)
            while (got := states.next()) and round(got[1].position[0] / 1e-3) != seq:
                pass
            if got:
                results["status"].append(got[0] - start)
            results["pty in"].append(pty_floor(floor_pty, floor_fd, status, towards_client=True))
            if (latency := client_status(client, client_pty, status, seq)) is not None:
                results["client in"].append(latency)

            q0 = float32(i * 1e-3)
            start = now_us()
            commands.write(JointState(name=JOINTS, position=[q0] + [0.0] * 5))
            read_at = firmware.wait_for(lambda cmd, payload: cmd == MIT_COMMAND and parse_mit(payload)["q"][0] == q0)
            if read_at:
                results["command"].append(read_at - start)
            mit = frame(MIT_COMMAND, bytes(127))
            results["pty out"].append(pty_floor(floor_pty, floor_fd, mit, towards_client=False))
            if (latency := client_command(client, client_pty, q0)) is not None:
                results["client out"].append(latency)

            start = now_us()
            loop_writer.write(JointState(name=JOINTS, position=[q0] * 7))
            if got := loop_reader.next():
                results["dds"].append(got[0] - start)
            firmware.answer_pending()
            time.sleep(random.uniform(0.001, 0.003))  # a random phase against the client's worker cycle
    finally:
        bridge.terminate()
        bridge.wait(timeout=10)
        client.disconnect()
        os.close(floor_fd)
        for pty in (arm_pty, floor_pty, client_pty):
            pty.close()

    dds50, dds99 = percentiles(results["dds"])
    print(f"movrek-bridge latency, {samples} samples per path, microseconds, p50 / p99 (DDS on loopback)")
    print(f"{'path':<44}{'bridge':>13}{'pty floor':>13}{'client floor':>14}{'dds floor':>13}{'bridge share p50':>18}")
    for label, path, direction in [
        ("status: ArmStatus written -> joint_states", "status", "in"),
        ("command: joint_command -> MIT frame read", "command", "out"),
    ]:
        p50, p99 = percentiles(results[path])
        floor50, floor99 = percentiles(results[f"pty {direction}"])
        client50, client99 = percentiles(results[f"client {direction}"])
        lost = samples - len(results[path])
        print(f"{label:<44}{p50:6.0f} /{p99:5.0f}{floor50:6.0f} /{floor99:5.0f}{client50:7.0f} /{client99:5.0f}"
              f"{dds50:6.0f} /{dds99:5.0f}{p50 - client50 - dds50:18.0f}" + (f"   ({lost} lost)" if lost else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
