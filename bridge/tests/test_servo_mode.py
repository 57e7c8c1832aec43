"""movrek-bridge's joint_command through the servo (the default): each message is a target the arm
moves to within the limits, whatever rate it comes at; one-point trajectories due at once are
targets too. The far end is an arm that is exactly where its last set-point put it."""

import statistics
import time

import pytest

from conftest import JOINTS, topics
from movrek_testing.fake_arm import ObedientArm
from movrek_testing.ros2_types import Duration, Header, JointState, JointTrajectory, JointTrajectoryPoint

STATUS_HZ = 500
CONTROL_TYPE_MASK, CONTROL_HOLD = 0x03, 0x00  # as include/movrek/usb/packets.hpp
# The motion library's default limits of joint 0.
MAX_VELOCITY, MAX_ACCELERATION = 2.0, 8.0
# The obedient arm's torques are no arm's the model describes: its contact estimates would be
# collisions, so contact detection is off here (the simulator's tests keep it on).
NO_CONTACT = "--no-contact"


@pytest.fixture
def obedient_arm():
    arm = ObedientArm().start()
    arm.stream(STATUS_HZ)
    yield arm
    arm.close()


def stream_targets(writer, message, seconds, hz=20):
    for _ in range(round(seconds * hz)):
        writer.write(message)
        time.sleep(1 / hz)


@pytest.mark.parametrize("mode", ["servo", "raw"])
def test_a_target_1_rad_away(obedient_arm, start_bridge, dds, domain, mode):
    bridge = start_bridge(obedient_arm.device, domain, NO_CONTACT, "--joint-command", mode)
    bridge.wait_for_log("link up")  # commands before it are refused: the arm is not there yet
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    effort = [0.5, 0, 0, 0, 0, -0.25]  # feed-forward torque, passed on in either mode
    stream_targets(commands, JointState(name=JOINTS, position=[1.0, 0, 0, 0, 0, 0], effort=effort), 1.5)
    frames = obedient_arm.set_points()
    assert frames, f"no set-point; log: {bridge.log}"
    assert all(frame.tau == effort for frame in frames)
    if mode == "raw":  # passed on as it is: a 1 rad step into the spring
        assert frames[0].q[0] == 1.0
        return
    assert frames[0].q[0] < 0.01  # from where the arm is
    for before, after in zip(frames, frames[1:]):
        periods = (after.seq - before.seq) % 65536
        assert abs(after.dq[0]) <= MAX_VELOCITY * (1 + 1e-5)
        assert abs(after.dq[0] - before.dq[0]) <= MAX_ACCELERATION * 1e-3 * periods * (1 + 1e-3)
        assert abs(after.q[0] - before.q[0]) <= MAX_VELOCITY * 1e-3 * periods * (1 + 1e-3)
    assert frames[-1].q[0] == pytest.approx(1.0, abs=1e-6)
    assert not [line for line in bridge.log if "refused" in line]


def test_a_one_point_trajectory_due_now_is_a_target_with_its_velocity(obedient_arm, start_bridge, dds, domain):
    bridge = start_bridge(obedient_arm.device, domain, NO_CONTACT, "--joint-command", "servo")
    bridge.wait_for_log("link up")
    trajectories = dds.writer(topics()["joint_trajectory"], JointTrajectory)
    # A target moving at 0.5 rad/s, as a servo node publishes it at 100 Hz, due 10 ms ahead.
    start = time.monotonic()
    while (t := time.monotonic() - start) < 1.0:
        point = JointTrajectoryPoint(positions=[0.5 * t, 0, 0, 0, 0, 0], velocities=[0.5, 0, 0, 0, 0, 0],
                                     time_from_start=Duration(0, 10_000_000))
        trajectories.write(JointTrajectory(header=Header(), joint_names=JOINTS, points=[point]))
        time.sleep(0.01)
    time.sleep(0.1)
    frames = obedient_arm.set_points()
    assert frames, f"no set-point; log: {bridge.log}"
    # Followed on the move, not stopped at each point: the set-points run on at the target's speed,
    # correcting for the points' delivery jitter on the way.
    middle = [frame.dq[0] for frame in frames[len(frames) // 2: len(frames) * 3 // 4]]
    assert min(middle) > 0.2 and statistics.mean(middle) == pytest.approx(0.5, abs=0.05), middle
    assert not [line for line in bridge.log if "joint_trajectory" in line], bridge.log


def test_when_targets_stop_the_servo_brakes_to_rest_without_a_hold_frame(obedient_arm, start_bridge, dds, domain):
    bridge = start_bridge(obedient_arm.device, domain, NO_CONTACT, "--joint-command", "servo", "--command-timeout-ms", "150")
    bridge.wait_for_log("link up")
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    stream_targets(commands, JointState(name=JOINTS, position=[2.0, 0, 0, 0, 0, 0]), 0.5)
    bridge.wait_for_log("braking to rest and holding")
    time.sleep(0.6)
    frames = obedient_arm.set_points()
    assert not [frame for frame in frames if frame.control_mode & CONTROL_TYPE_MASK == CONTROL_HOLD]
    assert frames[-1].dq == [0.0] * 6  # at rest
    assert 0.1 < frames[-1].q[0] < 1.5  # braked short of the target


def test_a_refused_trajectory_leaves_the_servo_running(obedient_arm, start_bridge, dds, domain):
    """The trajectory is checked before the servo is handed over: refused, it changes nothing, and
    the servo goes on to brake at its watchdog rather than stop sending mid-motion."""
    bridge = start_bridge(obedient_arm.device, domain, NO_CONTACT, "--joint-command", "servo", "--command-timeout-ms", "150")
    bridge.wait_for_log("link up")
    commands = dds.writer(topics()["joint_command"], JointState, reliable=False)
    trajectories = dds.writer(topics()["joint_trajectory"], JointTrajectory)
    stream_targets(commands, JointState(name=JOINTS, position=[2.0, 0, 0, 0, 0, 0]), 0.4)  # at 2 rad/s
    too_fast = [JointTrajectoryPoint(positions=[q, 0, 0, 0, 0, 0], time_from_start=Duration(0, nanoseconds))
                for q, nanoseconds in ((-1.0, 200_000_000), (-1.0, 400_000_000))]
    trajectories.write(JointTrajectory(header=Header(), joint_names=JOINTS, points=too_fast))
    bridge.wait_for_log("joint_trajectory refused")
    refused_at = len(obedient_arm.set_points())
    bridge.wait_for_log("braking to rest and holding")
    time.sleep(0.6)
    frames = obedient_arm.set_points()
    assert len(frames) > refused_at + 100, "the servo stopped sending"
    assert frames[-1].dq == [0.0] * 6  # braked to rest, not left moving at its last set-point
    for before, after in zip(frames, frames[1:]):
        periods = (after.seq - before.seq) % 65536
        assert abs(after.dq[0] - before.dq[0]) <= MAX_ACCELERATION * 1e-3 * periods * (1 + 1e-3)
