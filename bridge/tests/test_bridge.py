"""movrek-bridge end to end: movrek-sim or a firmware the test plays, the bridge, and the test's
own DDS participant, all on loopback."""

import itertools
import math
import re
import signal
import time

import pytest

from conftest import wait_for_sample
from fake_arm import status_values
from polling import wait_until
from ros2_types import DiagnosticArray, Empty, JointState, String

JOINTS = [f"joint_{j}" for j in range(6)]
STATUS_HZ = 500


def diagnostics(sample: DiagnosticArray) -> dict[str, str]:
    return {entry.key: entry.value for entry in sample.status[0].values}


def topics(name_space: str) -> dict[str, str]:
    return {name: f"rt/{name_space}/{name}" for name in
            ("joint_states", "diagnostics", "joint_command", "emergency_stop", "request", "reply")}


def test_joint_states_keep_the_simulators_rate(start_simulator, start_bridge, dds, domain):
    sim = start_simulator("--status-hz", str(STATUS_HZ))
    states = dds.reader(topics("movrek")["joint_states"], JointState, sensor_data=True)
    start_bridge(sim.device, domain)
    first = wait_for_sample(states)
    assert first is not None, "no joint_states"
    assert first.name == JOINTS + ["gripper"]
    assert len(first.position) == len(first.velocity) == len(first.effort) == 7

    window = 3.0
    states.take(N=10_000)
    time.sleep(window)
    received = len(states.take(N=10_000))
    assert received >= 0.9 * STATUS_HZ * window, f"{received} joint_states in {window} s at {STATUS_HZ} Hz"


def test_joint_states_carry_each_status_as_written(fake_arm, start_bridge, dds, domain):
    """The test writes every ArmStatus itself, so each sample can be held against the exact frame."""
    states = dds.reader(topics("movrek")["joint_states"], JointState, sensor_data=True)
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


def test_joint_command_stream_moves_a_joint(start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    names = topics("movrek")
    states = dds.reader(names["joint_states"], JointState, sensor_data=True)
    start_bridge(sim.device, domain)
    commands = dds.writer(names["joint_command"], JointState, sensor_data=True)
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


def test_watchdog_holds_the_measured_position_once_commands_stop(fake_arm, start_bridge, dds, domain):
    bridge = start_bridge(fake_arm.device, domain, "--kp", "30", "--kd", "2", "--command-timeout-ms", "300")
    fake_arm.stream(STATUS_HZ)
    commands = dds.writer(topics("movrek")["joint_command"], JointState, sensor_data=True)
    # Named in reverse order: the bridge reorders by name.
    set_point = {"position": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], "velocity": [1, 2, 3, 4, 5, 6],
                 "effort": [-1, -2, -3, -4, -5, -6]}
    for _ in range(20):
        commands.write(JointState(name=JOINTS[::-1], **{k: v[::-1] for k, v in set_point.items()}))
        last_published = time.monotonic()
        time.sleep(0.01)
    bridge.wait_for_log("holding the measured position")
    time.sleep(0.5)

    frames = fake_arm.mit_commands()
    assert len(frames) >= 2
    *streamed, (hold_time, hold) = frames
    for _, frame in streamed:
        assert frame["q"] == pytest.approx(set_point["position"])
        assert frame["dq"] == pytest.approx(set_point["velocity"])
        assert frame["tau"] == pytest.approx(set_point["effort"])
    # The hold is at the position of one status, measured after the stream had ended.
    seq = round(hold["q"][0] / 1e-3)
    assert hold["q"] == status_values(seq)["position"][:6], "hold is not at a measured position"
    assert dict((s, t) for t, s in fake_arm.written)[seq] > last_published, "hold at a position from before"
    assert hold["dq"] == [0] * 6 and hold["tau"] == [0] * 6
    assert hold["kp"] == [30] * 6 and hold["kd"] == [2] * 6
    assert hold_time - last_published >= 0.2, "held before the command time-out"


# (what is wrong, the JointState, a fragment of the log line)
BAD_COMMANDS = [
    ("short position", JointState(position=[0.0] * 5), "position has 5 entries, expected 6"),
    ("long velocity", JointState(position=[0.0] * 6, velocity=[0.0] * 7), "velocity has 7 entries, expected 6"),
    ("NaN effort", JointState(position=[0.0] * 6, effort=[0, 0, math.nan, 0, 0, 0]),
     "effort of joint_2 is not a finite number"),
    ("infinite position", JointState(position=[math.inf] + [0.0] * 5), "position of joint_0 is not a finite number"),
    ("unknown name", JointState(name=JOINTS[:5] + ["elbow"], position=[0.0] * 6), "unknown joint name 'elbow'"),
    ("gripper by name", JointState(name=JOINTS[1:] + ["gripper"], position=[0.0] * 6), "unknown joint name 'gripper'"),
    ("name twice", JointState(name=JOINTS[:5] + ["joint_0"], position=[0.0] * 6), "joint name 'joint_0' given twice"),
    ("too few names", JointState(name=JOINTS[:5], position=[0.0] * 6), "name has 5 entries, expected 6"),
]


@pytest.mark.parametrize("message, reason", [case[1:] for case in BAD_COMMANDS], ids=[c[0] for c in BAD_COMMANDS])
def test_bad_joint_command_is_logged_and_not_sent(fake_arm, start_bridge, dds, domain, message, reason):
    bridge = start_bridge(fake_arm.device, domain)
    fake_arm.stream(STATUS_HZ)
    commands = dds.writer(topics("movrek")["joint_command"], JointState, sensor_data=True)
    # Best effort: the bridge may not know this writer yet when the first samples arrive.
    for _ in range(200):
        if any("joint_command" in line for line in bridge.log):
            break
        commands.write(message)
        time.sleep(0.05)
    time.sleep(0.2)
    refusals = [line for line in bridge.log if "joint_command" in line]
    assert refusals and all(line.endswith("refused, not sent: " + reason) for line in refusals), refusals
    assert fake_arm.mit_commands() == []


def test_emergency_stop_and_requests(start_simulator, start_bridge, dds, domain):
    sim = start_simulator()
    names = topics("movrek")
    states = dds.reader(names["joint_states"], JointState, sensor_data=True)
    state = dds.reader(names["diagnostics"], DiagnosticArray)
    replies = dds.reader(names["reply"], String)
    start_bridge(sim.device, domain)
    requests = dds.writer(names["request"], String)
    stops = dds.writer(names["emergency_stop"], Empty)
    assert wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x7f"), "motors never enabled"

    stops.write(Empty())
    stopped = wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x00"
                              and diagnostics(s)["mode"] == "emergency stop")
    assert stopped is not None, "enable bits did not drop"
    # The drivers report the emergency stop as their state: a fault on every motor until cleared.
    assert diagnostics(stopped)["fault_mask"] == "0x7f"
    assert stopped.status[0].level == 2 and stopped.status[0].message == "link up, emergency stop, faults 0x7f"

    def ask(text: str) -> str:
        requests.write(String(text))
        reply = wait_for_sample(replies)
        assert reply is not None, f"no reply to {text!r}"
        return reply.data

    assert re.fullmatch(r"clear_faults: ok, \d+\.\d ms", ask("clear_faults"))
    cleared = wait_for_sample(state, lambda s: diagnostics(s)["enabled_mask"] == "0x7f")
    assert cleared is not None and diagnostics(cleared)["fault_mask"] == "0x00", "faults not cleared"
    assert re.fullmatch(r"home: ok, \d+\.\d ms", ask("home"))
    assert wait_for_sample(states, lambda s: abs(s.position[1]) < 0.02), "joint_1 never reached home"
    for text in ["mode 3 posvel", "session_stop", "session_start"]:
        assert re.fullmatch(rf"{text}: ok, \d+\.\d ms", ask(text))
    for text in ["jump", "home now", "mode 6 mit", "mode 1 fast", "mode x mit", "mode 1", ""]:
        assert ask(text) == f"{text}: unknown request"


def test_unanswered_request_reports_failure(start_simulator, start_bridge, dds, domain):
    sim = start_simulator("--silent")
    names = topics("movrek")
    replies = dds.reader(names["reply"], String)
    start_bridge(sim.device, domain)
    dds.writer(names["request"], String).write(String("clear_faults"))
    reply = wait_for_sample(replies)
    assert reply is not None and re.fullmatch(r"clear_faults: failed, \d+\.\d ms", reply.data)
    assert float(reply.data.split(", ")[1].split()[0]) >= 900, "failed before the request's time-out"


def test_two_arms_on_one_domain(start_simulator, start_bridge, dds, domain):
    sims = {name: start_simulator() for name in ("left", "right")}
    states = {name: dds.reader(topics(name)["joint_states"], JointState, sensor_data=True) for name in sims}
    state = {name: dds.reader(topics(name)["diagnostics"], DiagnosticArray) for name in sims}
    for name, sim in sims.items():
        start_bridge(sim.device, domain, "--namespace", name)
    for name, sim in sims.items():
        seen = wait_for_sample(state[name])
        assert seen is not None and seen.status[0].hardware_id == sim.device and seen.status[0].name == f"{name}: arm"

    home = dds.writer(topics("left")["request"], String)
    home.write(String("home"))
    assert wait_for_sample(states["left"], lambda s: abs(s.position[1]) < 0.02), "left arm did not home"
    right = wait_for_sample(states["right"])
    assert right is not None and right.position[1] == pytest.approx(0.4, abs=0.02), "right arm moved"


def test_unplug_and_replug(start_simulator, start_bridge, dds, domain, tmp_path):
    link = str(tmp_path / "arm")
    sim = start_simulator("--link", link)
    names = topics("movrek")
    states = dds.reader(names["joint_states"], JointState, sensor_data=True)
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
