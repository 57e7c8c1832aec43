"""joint_trajectory end to end: trajectories from the test's DDS participant, run by the bridge's
motion runner on movrek-sim, or refused with nothing sent to a firmware the test plays; and how a
trajectory meets the bridge's other paths (joint commands and their watchdog, an emergency stop,
session stop, a pulled cable)."""

import math
import re
import signal
import time

import pytest

from conftest import JOINTS, STATUS_HZ, diagnostics, topics, wait_for_sample
from movrek_testing.ros2_types import DiagnosticArray, Duration, Empty, Header, JointState, JointTrajectory, JointTrajectoryPoint
from movrek_testing.ros2_types import String, Time

REST = [0.0, 0.4, -0.6, 0.0, 0.3, 0.0]  # movrek-sim's power-up pose
TOLERANCE = 0.02  # rad, of every joint at the end of a move


def point(seconds: float, positions: list[float], velocities: list[float] = ()) -> JointTrajectoryPoint:
    return JointTrajectoryPoint(positions=list(positions), velocities=list(velocities),
                                time_from_start=Duration(int(seconds), round(seconds % 1 * 1e9)))


def trajectory(*points: JointTrajectoryPoint, names: list[str] = JOINTS, stamp: Time = Time()) -> JointTrajectory:
    return JointTrajectory(header=Header(stamp=stamp), joint_names=list(names), points=list(points))


def with_joint_0(position: float) -> list[float]:
    return [position] + REST[1:]


def at(target: list[float]):
    """Whether a joint_states sample has every joint within TOLERANCE of `target`."""
    return lambda sample: max(abs(q - t) for q, t in zip(sample.position, target)) <= TOLERANCE


class Arm:
    """movrek-sim behind a bridge, seen from the test's participant: joint_states, the diagnostics'
    trajectory state, and writers for trajectories, joint commands, stops and requests."""

    def __init__(self, dds, simulator, bridge) -> None:
        self.simulator, self.bridge = simulator, bridge
        self.states = dds.reader(topics()["joint_states"], JointState)
        self.diagnostics = dds.reader(topics()["diagnostics"], DiagnosticArray)
        self.replies = dds.reader(topics()["reply"], String)
        self.commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
        self.stops = dds.writer(topics()["emergency_stop"], Empty)
        self.requests = dds.writer(topics()["request"], String)
        self.trajectories = dds.writer(topics()["joint_trajectory"], JointTrajectory)
        # A reader drops what arrives before it has discovered the writer: a first trajectory that
        # is refused and logged shows the bridge reads this writer.
        bridge.log_while(lambda: self.trajectories.write(trajectory()), "not run: the trajectory has no waypoints")

    def joint_0(self) -> float:
        self.states.take(N=10_000)
        return wait_for_sample(self.states).position[0]

    def reach(self, target: list[float], timeout: float = 10) -> list[JointState]:
        """Every joint_states sample until the arm is at `target`; fails the test after `timeout`."""
        samples: list[JointState] = []
        deadline = time.monotonic() + timeout
        while not (samples and at(target)(samples[-1])):
            assert time.monotonic() < deadline, f"arm at {samples[-1].position[:6] if samples else None}, not {target}"
            samples += self.states.take(N=10_000)
            time.sleep(0.005)
        return samples

    def wait_for_trajectory_state(self, expected: str, timeout: float = 10) -> None:
        """Until the diagnostics report a trajectory state that starts with `expected`."""
        seen: list[str] = []

        def reported(sample: DiagnosticArray) -> bool:
            seen.append(diagnostics(sample)["trajectory"])
            return seen[-1].startswith(expected)

        assert wait_for_sample(self.diagnostics, reported, timeout), f"trajectory never {expected!r}: {set(seen)}"

    def ask(self, text: str) -> str:
        self.requests.write(String(text))
        reply = wait_for_sample(self.replies)
        assert reply is not None, f"no reply to {text!r}"
        return reply.data

    def stream(self, target: list[float], seconds: float) -> None:
        """Joint commands to `target` at 100 Hz for `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.commands.write(JointState(name=JOINTS, position=target))
            time.sleep(0.01)


@pytest.fixture
def arm(start_simulator, start_bridge, dds, domain, tmp_path) -> Arm:
    """The watchdog's time-out is generous, so that a loaded machine's delays never look like
    commands that stopped."""
    link = str(tmp_path / "arm")
    simulator = start_simulator("--link", link)
    return Arm(dds, simulator, start_bridge(link, domain, "--command-timeout-ms", "500"))


def test_a_trajectory_takes_the_arm_through_its_waypoints_on_time(arm):
    """Named in another order and beside another arm's joint, with velocities on every point."""
    middle, last = [0.6, 0.5, -0.5, 0.0, 0.3, 0.3], [0.2, 0.2, -0.3, 0.3, 0.1, 0.0]
    middle_velocities = [0.0, -0.2, 0.2, 0.3, -0.2, 0.0]
    order = [3, 0, 5, 1, 4, 2]
    names = ["right_joint_0"] + [JOINTS[j] for j in order]
    message = trajectory(point(1.0, [9.0] + [middle[j] for j in order], [9.0] + [middle_velocities[j] for j in order]),
                         point(2.0, [9.0] + [last[j] for j in order], [0.0] * 7), names=names)
    arm.states.take(N=10_000)
    sent = time.monotonic()
    arm.trajectories.write(message)
    path = arm.reach(last)
    took = time.monotonic() - sent
    arm.wait_for_trajectory_state("done")
    print(f"\njoint_trajectory over 2.0 s: the arm within {TOLERANCE} rad of its last point after {took:.2f} s")
    assert took >= 1.6, "the arm got there before the trajectory's time"
    # Through the middle waypoint, which a move straight to the last point would not pass.
    assert max(sample.position[0] for sample in path) == pytest.approx(middle[0], abs=0.03)


def test_a_new_trajectory_replaces_the_running_one_from_its_first_point(arm):
    arm.trajectories.write(trajectory(point(3.0, with_joint_0(0.8))))
    assert wait_for_sample(arm.states, lambda s: s.position[0] > 0.1), "the first trajectory did not move the arm"
    back = [-0.3, 0.2, -0.4, 0.2, 0.3, 0.0]
    arm.trajectories.write(trajectory(point(1.5, back)))
    path = arm.reach(back)
    assert max(sample.position[0] for sample in path) < 0.5, "the first trajectory went on"
    arm.wait_for_trajectory_state("done")


def test_joint_commands_and_trajectories_take_turns(arm):
    """A trajectory ends a stream of joint commands without the watchdog holding the arm against it;
    a joint command ends a running trajectory, and the streamed set-point wins."""
    arm.stream(REST, 0.3)
    arm.trajectories.write(trajectory(point(1.0, with_joint_0(0.3))))
    arm.reach(with_joint_0(0.3))
    arm.wait_for_trajectory_state("done")
    assert not any("holding" in line for line in arm.bridge.log), arm.bridge.log

    arm.trajectories.write(trajectory(point(3.0, with_joint_0(0.9))))
    assert wait_for_sample(arm.states, lambda s: s.position[0] > 0.4), "the trajectory did not move the arm"
    arm.stream(with_joint_0(-0.2), 1.0)
    arm.reach(with_joint_0(-0.2))
    arm.wait_for_trajectory_state("aborted: joint_command took over")
    arm.bridge.wait_for_log("^movrek-bridge: joint_trajectory aborted: joint_command took over$")
    arm.bridge.wait_for_log("holding the measured position")  # the stream's own watchdog, once it stops
    time.sleep(0.5)
    assert arm.joint_0() == pytest.approx(-0.2, abs=TOLERANCE), "the trajectory came back"


def end_by_emergency_stop(arm: Arm) -> None:
    arm.bridge.log_while(lambda: arm.stops.write(Empty()), "^movrek-bridge: emergency stop$")


def end_by_session_stop(arm: Arm) -> None:
    assert arm.ask("session stop").startswith("session stop: ok")


def pull_the_cable(arm: Arm) -> None:
    arm.simulator.process.send_signal(signal.SIGUSR1)
    arm.bridge.wait_for_log("^movrek-bridge: link down$")


def plug_it_in_again(arm: Arm) -> None:
    arm.simulator.process.send_signal(signal.SIGUSR1)
    arm.bridge.wait_for_log("^movrek-bridge: link up$", after=len(arm.bridge.log), timeout=15)


# (what ends the trajectory, the trajectory's state then, why a trajectory is refused until the
# recovery, the recovery)
ENDINGS = {
    "emergency stop": (end_by_emergency_stop, "aborted: emergency stop",
                       "emergency stop, until a clear-faults request succeeds",
                       lambda arm: arm.ask("clear-faults").startswith("clear-faults: ok")),
    "session stop": (end_by_session_stop, "aborted: session stop request",
                     "the arm is not in its control session (firmware mode idle)",
                     lambda arm: arm.ask("session start").startswith("session start: ok")),
    "pulled cable": (pull_the_cable, "aborted: link lost", "link down", plug_it_in_again),
}


@pytest.mark.parametrize("end, state, refusal, recover", ENDINGS.values(), ids=ENDINGS.keys())
def test_an_ended_trajectory_never_resumes(arm, end, state, refusal, recover):
    arm.trajectories.write(trajectory(point(3.0, with_joint_0(0.9))))
    assert wait_for_sample(arm.states, lambda s: s.position[0] > 0.2), "the trajectory did not move the arm"
    end(arm)
    arm.wait_for_trajectory_state(state)
    arm.trajectories.write(trajectory(point(1.0, REST)))
    arm.bridge.wait_for_log(f"^movrek-bridge: joint_trajectory refused, not run: {re.escape(refusal)}$")
    recover(arm)

    # Nothing from before the end goes out: the arm stays short of the trajectory's end.
    time.sleep(0.5)
    ended_at = arm.joint_0()
    time.sleep(1.0)
    assert arm.joint_0() == pytest.approx(ended_at, abs=0.05)
    assert ended_at < 0.8
    # A new trajectory runs.
    arm.trajectories.write(trajectory(point(1.5, REST)))
    arm.reach(REST)
    arm.wait_for_trajectory_state("done")


def test_an_emergency_stop_never_waits_for_a_long_trajectory(arm):
    """A point 400,000 s away (milliseconds written into the seconds field) is planned at once,
    and a stop right behind it goes out at once and ends it."""
    arm.trajectories.write(trajectory(point(400_000.0, with_joint_0(0.5))))
    time.sleep(0.3)  # taken and being planned, or (as it should be) planned and running
    # The stop's writer was matched before the trajectories' one, which the bridge reads: one write.
    sent = time.monotonic()
    arm.stops.write(Empty())
    arm.bridge.wait_for_log("^movrek-bridge: emergency stop$")
    took = time.monotonic() - sent
    print(f"\nemergency stop behind a 400,000 s trajectory: sent within {took * 1000:.0f} ms")
    assert took < 0.5
    arm.wait_for_trajectory_state("aborted: emergency stop")


# (what is wrong, the JointTrajectory, the reason logged: a pattern)
BAD_TRAJECTORIES = [
    ("a joint missing", trajectory(point(1, REST), names=JOINTS[:5] + ["elbow"]),
     re.escape("joint 'joint_5' missing from joint_names")),
    ("the gripper", trajectory(point(1, REST + [0.0]), names=JOINTS + ["gripper"]),
     re.escape("joint 'gripper' in joint_names: trajectories move the six joints only")),
    ("a name twice", trajectory(point(1, REST + [0.0]), names=JOINTS + ["joint_3"]),
     re.escape("joint name 'joint_3' given twice")),
    ("short positions", trajectory(point(1, REST), point(2, REST[:5])),
     re.escape("points[1].positions has 5 entries, expected 6")),
    ("seven positions, unnamed", trajectory(point(1, REST + [0.0]), names=[]),
     re.escape("points[0].positions has 7 entries, expected 6")),
    ("velocities of another length", trajectory(point(1, REST, [0.0] * 3)),
     re.escape("points[0].velocities has 3 entries, expected 6")),
    ("NaN position", trajectory(point(1, REST), point(2, [0, 0, math.nan, 0, 0, 0])),
     re.escape("points[1].positions of joint_2 is not a finite number")),
    ("infinite velocity", trajectory(point(1, REST, [0, 0, 0, 0, math.inf, 0])),
     re.escape("points[0].velocities of joint_4 is not a finite number")),
    ("no points", trajectory(), re.escape("the trajectory has no waypoints")),
    ("times not increasing", trajectory(point(1, REST), point(1, with_joint_0(0.1))),
     re.escape("point 1: time 1.000 s is not after point 0's 1.000 s")),
    ("velocities on some points", trajectory(point(1, REST, [0.0] * 6), point(2, REST)),
     re.escape("point 1 has no velocities and point 0 has: give them on every point or on none")),
    ("out of range", trajectory(point(1, with_joint_0(10.0))),
     re.escape("joint 0 position 10.00 rad at t=1.00 s is outside -2.60..2.60")),
    ("stamped in the past", trajectory(point(1, REST), stamp=Time(sec=int(time.time()) - 60)),
     r"header\.stamp is \d+\.\d s in the past"),
]


@pytest.mark.parametrize("message, reason", [case[1:] for case in BAD_TRAJECTORIES],
                         ids=[case[0] for case in BAD_TRAJECTORIES])
def test_bad_trajectory_is_logged_and_nothing_sent(fake_arm, start_bridge, dds, domain, message, reason):
    """The firmware the test plays streams statuses in the control session, so the runner plans and
    checks each trajectory; every frame the bridge sends is recorded."""
    bridge = start_bridge(fake_arm.device, domain)
    fake_arm.stream(STATUS_HZ)
    bridge.wait_for_log("link up")
    writer = dds.writer(topics()["joint_trajectory"], JointTrajectory)
    lines = bridge.log_while(lambda: writer.write(message), "joint_trajectory")
    assert len(lines) == 1, lines
    assert re.fullmatch(f"movrek-bridge: joint_trajectory refused, not run: {reason}", lines[0]), lines
    assert fake_arm.mit_commands() == [] and fake_arm.gripper_commands() == []
