"""movrek-bridge end to end: movrek-sim or a firmware the test plays, the bridge, and the test's
own DDS participant, all on loopback."""

import itertools
import math
import re
import signal
import threading
import time

import pytest

from conftest import JOINTS, STATUS_HZ, diagnostics, topics, wait_for_sample
from movrek_testing.fake_arm import CLEAR_FAULTS, EMERGENCY_STOP, SESSION_STOP, float32, status_values
from movrek_testing.polling import wait_until
from movrek_testing.ros2_types import DiagnosticArray, Empty, JointState, JointTrajectory, String
from movrek_testing.windows import best_of_windows

# The bridge's endpoints: (topic, message type, whether the bridge writes it).
ENDPOINTS = [("joint_states", JointState, True), ("diagnostics", DiagnosticArray, True), ("reply", String, True),
             ("joint_command", JointState, False), ("joint_trajectory", JointTrajectory, False),
             ("emergency_stop", Empty, False), ("request", String, False)]


def plugged_stream(fake_arm, plugged: threading.Event) -> None:
    """Streams statuses while `plugged` is set: clearing it is a pulled cable."""
    fake_arm.stream(STATUS_HZ, itertools.takewhile(lambda _: plugged.is_set(), itertools.count()))


def test_joint_states_keep_the_simulators_rate(start_simulator, start_bridge, dds, domain):
    """Read at ROS 2's default QoS and best effort alike."""
    sim = start_simulator("--status-hz", str(STATUS_HZ))
    readers = {reliable: dds.reader(topics()["joint_states"], JointState, reliable=reliable)
               for reliable in (True, False)}
    start_bridge(sim.device, domain)
    for reader in readers.values():
        first = wait_for_sample(reader)
        assert first is not None, "no joint_states"
        assert first.name == JOINTS + ["gripper"]
        assert len(first.position) == len(first.velocity) == len(first.effort) == 7

    window = 3.0

    def measure() -> dict[str, int]:
        """Samples stamped within the window: the readers are read one after the other."""
        start = time.time()
        time.sleep(window)
        end = time.time()
        time.sleep(0.2)  # the last ones on their way
        stamps = {reliable: [s.header.stamp.sec + s.header.stamp.nanosec * 1e-9 for s in reader.take(N=10_000)]
                  for reliable, reader in readers.items()}
        return {"reliable" if reliable else "best effort": sum(start <= t < end for t in stamped)
                for reliable, stamped in stamps.items()}

    windows = best_of_windows(measure, 0.9 * STATUS_HZ * window)
    print(f"\njoint_states in {window} s at {STATUS_HZ} Hz: {windows}")
    for kind, count in windows[-1].items():
        assert count >= 0.9 * STATUS_HZ * window, f"{count} joint_states to the {kind} reader; all windows: {windows}"


def test_joint_states_carry_each_status_as_written(fake_arm, start_bridge, dds, domain):
    """The test writes every ArmStatus itself, so each sample can be held against the exact frame."""
    states = dds.reader(topics()["joint_states"], JointState)
    start_bridge(fake_arm.device, domain)
    # New statuses until one comes back: the bridge is up and this reader has found its writer.
    priming = itertools.count()
    assert wait_until(lambda: fake_arm.write_status(next(priming)) and wait_for_sample(states, timeout=0.05), 20)
    first, count = next(priming), 1500  # three seconds
    fake_arm.stream(STATUS_HZ, range(first, first + count))
    assert wait_until(lambda: fake_arm.written[-1][1] == first + count - 1, 30)
    time.sleep(0.5)  # the last ones on their way
    samples = states.take(N=10_000)

    seqs = []
    for sample in samples:
        seq = round(sample.position[0] / 1e-3)
        assert status_values(seq) == {"position": sample.position, "velocity": sample.velocity,
                                      "effort": sample.effort}, f"sample {sample} is not status {seq}"
        seqs.append(seq)
    assert seqs == sorted(set(seqs)), "statuses repeated or out of order"
    streamed = [seq for seq in seqs if seq >= first]
    assert len(streamed) >= 0.9 * count, f"{len(streamed)} of {count} statuses published"
    assert seqs[-1] == first + count - 1, "the last status written was not published"


@pytest.mark.parametrize("reliable", [True, False], ids=["ROS 2 default QoS", "best effort"])
def test_every_endpoint_matches_ros2_qos_with_xcdr1(start_simulator, start_bridge, dds, domain, reliable):
    """ROS 2's middlewares read and write XCDR1 only: each of the bridge's writers must offer it, at
    either reliability, and each of its readers must take such writers."""
    sim = start_simulator()
    start_bridge(sim.device, domain)
    unmatched = []
    for name, message_type, bridge_writes in ENDPOINTS:
        topic = topics()[name]
        if bridge_writes:
            reader = dds.reader(topic, message_type, reliable=reliable, xcdr1_only=True)
            if not wait_until(lambda: len(reader.get_matched_publications()) > 0, 10):
                unmatched.append(name)
            elif name != "reply":  # the others are published without being asked
                assert wait_for_sample(reader) is not None, f"nothing read on {name}"
        else:
            dds.writer(topic, message_type, reliable=reliable, xcdr1_only=True)  # fails unless matched
    assert unmatched == []


def test_joint_command_stream_moves_a_joint(start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    states = dds.reader(topics()["joint_states"], JointState)
    start_bridge(sim.device, domain)
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    start = wait_for_sample(states)
    assert start is not None
    target = list(start.position[:6])
    target[0] = 0.5

    deadline = time.monotonic() + 10
    latest = start
    while abs(latest.position[0] - 0.5) > 0.02 and time.monotonic() < deadline:
        commands.write(JointState(name=JOINTS, position=target))
        time.sleep(0.01)
        latest = wait_for_sample(states) or latest
    assert abs(latest.position[0] - 0.5) <= 0.02, f"joint_0 at {latest.position[0]}, commanded 0.5"


def test_root_namespace_prefixed_names_and_the_gripper(fake_arm, start_bridge, dds, domain):
    """A JointState as joint_states carries it (seven names), shuffled and beside another arm's joint,
    commands the six joints by name and the gripper with its own gains."""
    names = topics("")
    states = dds.reader(names["joint_states"], JointState)
    state = dds.reader(names["diagnostics"], DiagnosticArray)
    bridge = start_bridge(fake_arm.device, domain, "--namespace", "", "--joint-prefix", "left_",
                          "--gripper-kp", "7", "--gripper-kd", "0.25")
    fake_arm.stream(STATUS_HZ)
    published = wait_for_sample(states)
    assert published is not None and published.name == [f"left_{name}" for name in JOINTS + ["gripper"]]
    arm_state = wait_for_sample(state, lambda s: diagnostics(s)["link"] == "up")
    assert arm_state is not None and arm_state.status[0].name == "arm"
    assert "temperature left_gripper" in diagnostics(arm_state)

    commands = dds.writer(names["joint_command"], JointState, reliable=False)
    entries = {f"left_joint_{j}": (0.1 * (j + 1), j + 1.0, -(j + 1.0)) for j in range(6)}
    entries |= {"left_gripper": (0.03, 0.5, 0.2), "right_joint_0": (math.nan, math.nan, math.nan)}
    order = ["left_gripper", "right_joint_0", *reversed([f"left_joint_{j}" for j in range(6)])]
    message = JointState(name=order, position=[entries[n][0] for n in order],
                         velocity=[entries[n][1] for n in order], effort=[entries[n][2] for n in order])
    assert wait_until(lambda: commands.write(message) or fake_arm.gripper_commands(), 10), "no gripper command"

    _, mit = fake_arm.mit_commands()[0]
    assert mit["q"] == pytest.approx([0.1 * (j + 1) for j in range(6)])
    assert mit["dq"] == pytest.approx([j + 1.0 for j in range(6)])
    assert mit["tau"] == pytest.approx([-(j + 1.0) for j in range(6)])
    _, gripper = fake_arm.gripper_commands()[0]
    assert gripper == pytest.approx({"q": 0.03, "dq": 0.5, "tau": 0.2, "kp": 7, "kd": 0.25, "control_mode": 1})

    # The names without the prefix are another arm's: this arm's joints are missing.
    commands.write(JointState(name=JOINTS, position=[0.0] * 6))
    bridge.wait_for_log("joint_command refused, not sent: joint 'left_joint_0' missing from name")


def test_watchdog_holds_the_measured_position_once_commands_stop(fake_arm, start_bridge, dds, domain):
    timeout = 0.3
    bridge = start_bridge(fake_arm.device, domain, "--kp", "30", "--kd", "2", "--command-timeout-ms",
                          str(round(timeout * 1000)), "--gripper-kp", "6", "--gripper-kd", "0.5")
    fake_arm.stream(STATUS_HZ)
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    # Named in reverse order: the bridge reorders by name.
    set_point = {"position": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.05], "velocity": [1, 2, 3, 4, 5, 6, 0.5],
                 "effort": [-1, -2, -3, -4, -5, -6, 0.1]}
    for _ in range(20):
        commands.write(JointState(name=(JOINTS + ["gripper"])[::-1], **{k: v[::-1] for k, v in set_point.items()}))
        last_published = time.monotonic()
        time.sleep(0.01)
    bridge.wait_for_log("holding the measured position")
    time.sleep(0.5)

    frames = fake_arm.mit_commands()
    assert len(frames) >= 2
    *streamed, (hold_time, hold) = frames
    for _, frame in streamed:
        assert frame["q"] == pytest.approx(set_point["position"][:6])
        assert frame["dq"] == pytest.approx(set_point["velocity"][:6])
        assert frame["tau"] == pytest.approx(set_point["effort"][:6])
    # The hold is at the position of one status, measured after the stream had ended.
    seq = round(hold["q"][0] / 1e-3)
    assert hold["q"] == status_values(seq)["position"][:6], "hold is not at a measured position"
    assert dict((s, t) for t, s in fake_arm.written)[seq] > last_published, "hold at a position from before"
    assert hold["dq"] == [0] * 6 and hold["tau"] == [0] * 6
    assert hold["kp"] == [30] * 6 and hold["kd"] == [2] * 6
    waited = hold_time - last_published
    print(f"\nwatchdog: hold {waited * 1000:.0f} ms after the last command, time-out {timeout * 1000:.0f} ms")
    assert timeout - 0.1 <= waited <= timeout + 1.0, f"held {waited:.3f} s after the last command"
    # The gripper, commanded too, holds as well, where the same status measured it.
    *_, (_, gripper_hold) = fake_arm.gripper_commands()
    assert gripper_hold["q"] == status_values(seq)["position"][6]
    assert (gripper_hold["dq"], gripper_hold["tau"], gripper_hold["kp"], gripper_hold["kd"]) == (0, 0, 6, 0.5)

    # At exit the bridge ends its control session.
    assert bridge.stop(signal.SIGINT) == 0
    assert fake_arm.frames(SESSION_STOP), "no session stop at exit"


# (what is wrong, the JointState, a fragment of the log line)
BAD_COMMANDS = [
    ("short position", JointState(position=[0.0] * 5), "position has 5 entries, expected 6"),
    ("long velocity", JointState(position=[0.0] * 6, velocity=[0.0] * 7), "velocity has 7 entries, expected 6"),
    ("NaN effort", JointState(position=[0.0] * 6, effort=[0, 0, math.nan, 0, 0, 0]),
     "effort of joint_2 is not a finite number"),
    ("infinite position", JointState(position=[math.inf] + [0.0] * 5), "position of joint_0 is not a finite number"),
    ("NaN gripper", JointState(name=JOINTS + ["gripper"], position=[0.0] * 6 + [math.nan]),
     "position of gripper is not a finite number"),
    ("a joint missing", JointState(name=JOINTS[:5] + ["elbow"], position=[0.0] * 6),
     "joint 'joint_5' missing from name"),
    ("gripper instead of a joint", JointState(name=JOINTS[1:] + ["gripper"], position=[0.0] * 6),
     "joint 'joint_0' missing from name"),
    ("name twice", JointState(name=JOINTS + ["joint_0"], position=[0.0] * 7), "joint name 'joint_0' given twice"),
    ("fewer positions than names", JointState(name=JOINTS + ["gripper"], position=[0.0] * 6),
     "position has 6 entries, expected 7"),
    ("unnamed with the gripper", JointState(position=[0.0] * 7), "position has 7 entries, expected 6"),
]


@pytest.mark.parametrize("message, reason", [case[1:] for case in BAD_COMMANDS], ids=[c[0] for c in BAD_COMMANDS])
def test_bad_joint_command_is_logged_and_not_sent(fake_arm, start_bridge, dds, domain, message, reason):
    bridge = start_bridge(fake_arm.device, domain)
    fake_arm.stream(STATUS_HZ)
    bridge.wait_for_log("link up")
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    refusals = bridge.log_while(lambda: commands.write(message), "joint_command")
    assert all(line.endswith("refused, not sent: " + reason) for line in refusals), refusals
    assert fake_arm.mit_commands() == [] and fake_arm.gripper_commands() == []


def test_a_flood_of_bad_messages_is_logged_once_a_second_per_kind_with_its_count(fake_arm, start_bridge, dds, domain):
    """Bad commands of two kinds in turn (so that no line repeats the one before) and unknown
    requests, as fast as the publisher can for three seconds: a few lines, not thousands."""
    bridge = start_bridge(fake_arm.device, domain)
    fake_arm.stream(STATUS_HZ)
    bridge.wait_for_log("link up")
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    requests = dds.writer(topics()["request"], String)
    bad = [message for _, message, _ in BAD_COMMANDS[:2]]
    sent, deadline = 0, time.monotonic() + 3
    while time.monotonic() < deadline:
        commands.write(bad[sent % 2])
        if sent % 10 == 0:
            requests.write(String(data=f"no_such_request {sent}"))
        sent += 1
        time.sleep(0.001)
    time.sleep(1.5)  # the last second's count comes out once its second is over
    refusals = [line for line in bridge.log if "joint_command refused" in line]
    unknown = [line for line in bridge.log if "unknown request" in line]
    assert sent > 1000
    assert 2 <= len(refusals) <= 6 and 2 <= len(unknown) <= 6, bridge.log
    counted = [int(found.group(1)) for line in refusals[1:]
               if (found := re.search(r" \((\d+) lines? like it in the last 1\.0 s\)$", line))]
    assert len(counted) == len(refusals) - 1 and sum(counted) + 1 <= sent, refusals
    assert sum(counted) + 1 >= sent * 0.5  # most of them reached the bridge and were counted


def test_emergency_stop_and_requests(start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    names = topics()
    states = dds.reader(names["joint_states"], JointState)
    state = dds.reader(names["diagnostics"], DiagnosticArray)
    replies = dds.reader(names["reply"], String)
    start_bridge(sim.device, domain)
    requests = {reliable: dds.writer(names["request"], String, reliable=reliable) for reliable in (True, False)}
    stops = dds.writer(names["emergency_stop"], Empty)
    assert wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x7f"), "motors never enabled"

    stops.write(Empty())
    stopped = wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x00"
                              and diagnostics(s)["mode"] == "emergency stop")
    assert stopped is not None, "enable bits did not drop"
    # The drivers report the emergency stop as their state: a fault on every motor until cleared.
    assert diagnostics(stopped)["fault_mask"] == "0x7f"
    assert stopped.status[0].level == 2 and stopped.status[0].message == "link up, emergency stop, faults 0x7f"

    def ask(text: str, reliable: bool = True) -> str:
        requests[reliable].write(String(text))
        reply = wait_for_sample(replies)
        assert reply is not None, f"no reply to {text!r}"
        return reply.data

    assert re.fullmatch(r"clear-faults: ok, \d+\.\d ms", ask("clear-faults"))
    cleared = wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x7f")
    assert cleared is not None and diagnostics(cleared)["fault_mask"] == "0x00", "faults not cleared"
    assert re.fullmatch(r"home: ok, \d+\.\d ms", ask("home", reliable=False)), "a best-effort request"
    assert wait_for_sample(states, lambda s: abs(s.position[1]) < 0.02), "joint_1 never reached home"
    # Spelled as the command line spells them, and the bridge's earlier words as well.
    for text in ["mode 3 posvel", "zero 2", "zero 6", "session stop", "session start", "clear_faults",
                 "session_stop", "session_start"]:
        assert re.fullmatch(rf"{text}: ok, \d+\.\d ms", ask(text))
    for text in ["jump", "home now", "mode 6 mit", "mode 1 fast", "mode x mit", "mode -1 mit", "mode 1", "",
                 "zero", "zero 7", "zero 1 2", "session", "session pause", "session start now", "clear-faults 1",
                 "clear_faults 1", "session_start now", "start session", "clear faults"]:
        assert ask(text) == f"{text}: unknown request"


def test_a_bridge_started_while_the_arm_is_stopped_sends_no_joint_command(fake_arm, start_bridge, dds, domain):
    """The stop was sent before this bridge ran (by an earlier bridge, or another program): the
    arm's own report keeps the latch, until it reports the stop cleared."""
    fake_arm.mode = 3
    bridge = start_bridge(fake_arm.device, domain, "--command-timeout-ms", "60000")
    fake_arm.stream(STATUS_HZ)
    bridge.wait_for_log("link up")
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    message = JointState(name=JOINTS, position=[0.1] + [0.0] * 5)
    refusals = bridge.log_while(lambda: commands.write(message), "joint_command")
    assert refusals and all(line.endswith("refused, not sent: emergency stop reported by the arm, until a "
                                          "clear-faults request succeeds") for line in refusals), refusals
    assert fake_arm.mit_commands() == []

    fake_arm.mode = 1  # faults cleared, by whoever
    assert wait_until(lambda: commands.write(message) or fake_arm.mit_commands(), 10), "commands never resumed"


def test_no_joint_command_after_a_stop_until_clear_faults_even_across_a_replug(fake_arm, start_bridge, dds, domain):
    """A best-effort stop (a joystick's) latches: commands that arrive after it, before and after
    the cable is pulled and plugged in again, are not sent; after a successful clear-faults the next
    new command is."""
    bridge = start_bridge(fake_arm.device, domain, "--command-timeout-ms", "60000")
    plugged = threading.Event()
    plugged.set()
    plugged_stream(fake_arm, plugged)
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    stops = dds.writer(topics()["emergency_stop"], Empty, reliable=False)
    requests = dds.writer(topics()["request"], String)
    replies = dds.reader(topics()["reply"], String)

    def command(q0: float) -> JointState:
        return JointState(name=JOINTS, position=[q0] + [0.0] * 5)

    def sent(q0: float) -> bool:
        return any(frame["q"][0] == float32(q0) for _, frame in fake_arm.mit_commands())

    assert wait_until(lambda: commands.write(command(0.1)) or sent(0.1), 10), "bridge never took commands"
    assert wait_until(lambda: stops.write(Empty()) or fake_arm.frames(EMERGENCY_STOP), 10), "no emergency stop"
    stop_time = fake_arm.frames(EMERGENCY_STOP)[0][0]
    for _ in range(5):
        commands.write(command(0.2))
        time.sleep(0.01)
    bridge.wait_for_log("refused, not sent: emergency stop, until a clear-faults request succeeds")

    plugged.clear()
    bridge.wait_for_log("^movrek-bridge: link down$")
    plugged.set()
    plugged_stream(fake_arm, plugged)
    bridge.wait_for_log("^movrek-bridge: link up$", after=len(bridge.log), timeout=15)
    for _ in range(5):
        commands.write(command(0.3))
        time.sleep(0.01)
    requests.write(String("clear-faults"))
    reply = wait_for_sample(replies)
    assert reply is not None and reply.data.startswith("clear-faults: ok")
    assert fake_arm.frames(CLEAR_FAULTS)[-1][0] > stop_time
    time.sleep(0.3)
    assert [t for t, _ in fake_arm.mit_commands() if t > stop_time] == [], "a command went out after the stop"

    assert wait_until(lambda: commands.write(command(0.4)) or sent(0.4), 10), "no command taken after clear-faults"
    assert {frame["q"][0] for t, frame in fake_arm.mit_commands() if t > stop_time} == {float32(0.4)}


def test_nothing_stale_goes_out_after_a_replug(fake_arm, start_bridge, dds, domain):
    """Commands that arrive while the link is down are not sent, then or after the replug, and no
    watchdog hold is sent from a position measured before the cable was pulled."""
    bridge = start_bridge(fake_arm.device, domain)
    plugged = threading.Event()
    plugged.set()
    plugged_stream(fake_arm, plugged)
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    streaming = threading.Event()
    streaming.set()

    def stream_commands() -> None:
        while streaming.is_set():
            commands.write(JointState(name=JOINTS, position=[0.1] + [0.0] * 5))
            time.sleep(0.01)

    streamer = threading.Thread(target=stream_commands)
    streamer.start()
    try:
        assert wait_until(lambda: fake_arm.mit_commands(), 10), "bridge never took commands"
        plugged.clear()
        bridge.wait_for_log("^movrek-bridge: link down$")
    finally:
        streaming.clear()
        streamer.join()
    time.sleep(0.3)  # past the command time-out
    for _ in range(5):
        commands.write(JointState(name=JOINTS, position=[0.2] + [0.0] * 5))
        time.sleep(0.01)
    bridge.wait_for_log("joint_command refused, not sent: link down")
    plugged.set()
    plugged_stream(fake_arm, plugged)
    bridge.wait_for_log("^movrek-bridge: link up$", after=len(bridge.log), timeout=15)
    time.sleep(0.5)

    assert {frame["q"][0] for _, frame in fake_arm.mit_commands()} == {float32(0.1)}
    assert not any("holding" in line for line in bridge.log), bridge.log


def test_unanswered_request_reports_failure(start_simulator, start_bridge, dds, domain):
    sim = start_simulator("--silent")
    names = topics()
    replies = dds.reader(names["reply"], String)
    start_bridge(sim.device, domain)
    dds.writer(names["request"], String).write(String("clear-faults"))
    reply = wait_for_sample(replies)
    assert reply is not None and re.fullmatch(r"clear-faults: failed, \d+\.\d ms", reply.data)
    assert float(reply.data.split(", ")[1].split()[0]) >= 900, "failed before the request's time-out"


def test_two_arms_on_one_domain(start_simulator, start_bridge, dds, domain):
    """Each arm on its own topics; both report on the one diagnostics topic, under their own name."""
    sims = {name: start_simulator() for name in ("left", "right")}
    states = {name: dds.reader(topics(name)["joint_states"], JointState) for name in sims}
    state = dds.reader(topics()["diagnostics"], DiagnosticArray)
    for name, sim in sims.items():
        start_bridge(sim.device, domain, "--namespace", name)
    hardware: dict[str, str] = {}

    def both_reported() -> bool:
        hardware.update((sample.status[0].name, sample.status[0].hardware_id) for sample in state.take(N=100))
        return len(hardware) == 2

    assert wait_until(both_reported, 10), hardware
    assert hardware == {f"{name}: arm": sim.device for name, sim in sims.items()}

    home = dds.writer(topics("left")["request"], String)
    home.write(String("home"))
    assert wait_for_sample(states["left"], lambda s: abs(s.position[1]) < 0.02), "left arm did not home"
    right = wait_for_sample(states["right"])
    assert right is not None and right.position[1] == pytest.approx(0.4, abs=0.02), "right arm moved"


def test_unplug_and_replug(start_simulator, start_bridge, dds, domain, tmp_path):
    link = str(tmp_path / "arm")
    sim = start_simulator("--link", link)
    names = topics()
    states = dds.reader(names["joint_states"], JointState)
    state = dds.reader(names["diagnostics"], DiagnosticArray)
    bridge = start_bridge(link, domain)
    assert wait_for_sample(state, lambda s: diagnostics(s)["link"] == "up")

    sim.process.send_signal(signal.SIGUSR1)
    down = wait_for_sample(state, lambda s: diagnostics(s)["link"] == "down")
    assert down is not None and down.status[0].level == 2 and down.status[0].message == "link down"
    states.take(N=10_000)
    time.sleep(0.5)
    assert states.take(N=10_000) == [], "joint_states while unplugged"

    sim.process.send_signal(signal.SIGUSR1)
    up = wait_for_sample(state, lambda s: diagnostics(s)["link"] == "up", timeout=15)
    assert up is not None and up.status[0].level == 0
    assert wait_for_sample(states), "no joint_states after the replug"
    assert wait_for_sample(state, lambda s: diagnostics(s)["mode"] == "session"), "session not restarted"
    link_lines = [line.split(": ")[1] for line in bridge.log if line.startswith("movrek-bridge: link")]
    assert link_lines == ["link up", "link down", "link up"]
