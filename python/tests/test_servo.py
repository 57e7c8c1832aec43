"""movrek.Servo against the virtual arm: targets streamed from Python, clamping and refusals, the
gripper's set-points, an abort raised once, the watchdog brake, and Ctrl-C braking to rest."""

import math
import time

import numpy as np
import pytest
from movrek_testing.polling import wait_until
from movrek_testing.arms import controlled, interrupted

import movrek
from movrek.motion import MotionAborted
from movrek.stream import TelemetryReader, command_counts

REST_POSE = [0.0, 0.4, -0.6, 0.0, 0.3, 0.0]  # the virtual arm's power-up pose
GENEROUS_SECONDS = 60


@pytest.fixture
def arm(simulator, connect):
    arm = controlled(connect(simulator.device))
    yield arm
    arm.disconnect()


def patient(config=None):
    config = config or movrek.ServoConfig()
    config.limits.link_timeout = 1.0
    return config


def stream(servo, target, seconds, rate=30.0):
    """Sends `target` (a function of the time since the start, or fixed) at `rate` Hz."""
    start = time.monotonic()
    chased = None
    while (now := time.monotonic() - start) < seconds:
        chased = servo.send(target(now) if callable(target) else target)
        time.sleep(1 / rate)
    return chased


def test_a_stream_of_targets_moves_the_arm_there_within_the_configured_limits(arm):
    config = patient()
    config.limits.max_velocity[0] = 1.0  # a view: the servo gets the lowered limit
    sent = TelemetryReader(arm)
    with movrek.Servo(arm, config) as servo:
        assert servo.config.limits.max_velocity[0] == 1.0
        target = [0.8, 0.2, -0.3, 0.1, 0.3, -0.2]
        chased = stream(servo, target, 1.8)
        assert servo.status.state == "running"
        np.testing.assert_allclose(chased, target)
        assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 0.8) < 0.02, timeout=5)
    assert servo.status.state == "stopped"
    commands = sent.read(timeout=0).mit_command
    assert len(commands) > 1000
    assert np.abs(commands["dq"][:, 0]).max() == pytest.approx(1.0, abs=1e-5)  # at, never above, the limit
    assert np.abs(commands["dq"][-1]).max() < 1e-6


@pytest.mark.parametrize(
    "positions, gripper, refused, chased",
    [
        ([0.1, 0.4, -0.6, 0, 0.3, 0, 0.2], None, False, [0.1, 0.4, -0.6, 0, 0.3, 0, 0.2]),
        ([9.0, -9.0, -0.6, 0, 0.3, 0], 5.0, False, [2.6, -1.6, -0.6, 0, 0.3, 0, 1.6]),
        ([math.nan, 0.4, -0.6, 0, 0.3, 0], None, True, [0.1, 0.4, -0.6, 0, 0.3, 0, 0.2]),
        ((0.1, 0.4, -0.6, 0, 0.3, math.inf, 0.2), None, True, [0.1, 0.4, -0.6, 0, 0.3, 0, 0.2]),
    ],
    ids=["with the gripper", "clamped to the range", "a NaN", "infinite, as a tuple"],
)
def test_send_returns_what_the_servo_chases(arm, positions, gripper, refused, chased):
    with movrek.Servo(arm, patient()) as servo:
        servo.send([0.1, 0.4, -0.6, 0, 0.3, 0], gripper=0.2)
        result = servo.send(positions, gripper=gripper)
        assert isinstance(result, np.ndarray) and result.dtype == np.float64
        np.testing.assert_allclose(result, chased)
        assert servo.refused_targets == int(refused)


def test_bad_shapes_raise_before_anything_is_sent(arm):
    with movrek.Servo(arm, patient()) as servo:
        with pytest.raises(ValueError, match="expected 6 positions"):
            servo.send([0.1, 0.2])
        with pytest.raises(ValueError, match="expected 6 velocities"):
            servo.send(REST_POSE, velocities=[0.0])
        assert servo.status.state == "idle"


def test_leaving_the_block_right_after_a_send_leaves_the_arm_at_rest(arm):
    start = np.asarray(arm.get_arm_status()["q"])
    for _ in range(5):
        with movrek.Servo(arm, patient()) as servo:
            servo.send(start + 0.3)
        assert servo.status.state == "stopped"
    # A brake's last set-point may still wait for the I/O worker's next cycle. A request's round trip
    # is a barrier: the worker writes a joint command handed in before a request no later than it.
    assert arm.clear_faults(timeout=GENEROUS_SECONDS)
    written = command_counts(arm)["written"]
    time.sleep(0.3)  # a servo that outlived its block would be under way now
    assert command_counts(arm)["written"] == written
    np.testing.assert_allclose(arm.get_arm_status()["q"], start, atol=0.01)


def test_the_gripper_steps_to_each_new_target_within_its_limits(arm):
    sent = TelemetryReader(arm)
    limit = movrek.ServoConfig().limits.gripper
    with movrek.Servo(arm, patient()) as servo:
        for gripper in [0.2] * 10 + [0.5] * 10:
            servo.send(REST_POSE, gripper=gripper)
            time.sleep(0.02)
    batch = sent.read(timeout=0)
    assert len(batch.mit_command) > 300  # the joints: every millisecond
    grippers = batch.gripper_command
    # Up to each target in steps the velocity limit allows (per set-point handed in), none once there.
    steps = np.abs(np.diff(grippers["q"])) / (np.diff(grippers["seq"].astype(np.int64)) % 65536)
    assert steps.max() <= limit.max_velocity * 1e-3 * (1 + 1e-4)
    assert np.abs(grippers["dq"]).max() <= limit.max_velocity * (1 + 1e-5)
    assert np.all(np.diff(grippers["q"]) >= 0)
    assert grippers["q"][-1] == pytest.approx(0.5, abs=1e-6) and grippers["dq"][-1] == 0
    # While it moved only: 0.2 rad, then 0.3, at 20 rad/s² take 0.2 s and 0.25 s.
    assert len(grippers) < 0.45 / 1e-3 * 1.2


@pytest.mark.parametrize("spoil, message", [
    (lambda c: c.limits.max_acceleration.__setitem__(0, 0.0), "joint 0 max_acceleration 0.00"),
    (lambda c: c.limits.max_acceleration.__setitem__(4, -8.0), "joint 4 max_acceleration -8.00"),
    (lambda c: c.limits.max_acceleration.__setitem__(1, math.nan), "joint 1 max_acceleration is not a finite"),
    (lambda c: c.limits.max_velocity.__setitem__(2, 0.0), "joint 2 max_velocity 0.00"),
])
def test_a_config_the_servo_cannot_keep_to_raises_before_anything_moves(arm, spoil, message):
    config = patient()
    spoil(config)
    sent = TelemetryReader(arm)
    with pytest.raises(ValueError, match=message):
        movrek.Servo(arm, config)
    time.sleep(0.05)
    assert len(sent.read(timeout=0).mit_command) == 0



def test_a_running_servos_limits_are_its_own(arm):
    """The config a servo shows is a copy: writing its views changes nothing the servo keeps to."""
    with movrek.Servo(arm, patient()) as servo:
        servo.config.limits.max_acceleration[0] = -8.0
        assert servo.config.limits.max_acceleration[0] == movrek.ServoConfig().limits.max_acceleration[0]


@pytest.mark.parametrize("field, seconds", [("period", 1e-7), ("watchdog", 5e-4), ("watchdog", 0.0)])
def test_a_period_or_watchdog_shorter_than_it_can_mean_is_refused(field, seconds):
    config = movrek.ServoConfig()
    with pytest.raises(ValueError, match=field):
        setattr(config, field, seconds)


def test_an_abort_raises_once_then_the_servo_starts_again(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    arm = controlled(connect(start_simulator("--hand", str(hand)).device))
    with open(hand, "w") as fifo:
        fifo.write(f"hand 0 {arm.get_arm_status()['q'][0]} 1000\n")
    servo = movrek.Servo(arm, patient())
    servo.send([1.2, 0.4, -0.6, 0, 0.3, 0])
    assert wait_until(lambda: servo.status.state == "aborted", timeout=5)
    with pytest.raises(MotionAborted, match="joint 0 tracking error") as aborted:
        servo.send(REST_POSE)
    assert aborted.value.status.state == "aborted"
    with open(hand, "w") as fifo:
        fifo.write("hand 0 0 0\n")
    servo.send(REST_POSE)  # taken: no second report
    assert wait_until(lambda: servo.status.state == "running", timeout=5)
    servo.stop()
    assert servo.wait(GENEROUS_SECONDS).state == "stopped"
    arm.disconnect()


def test_without_new_targets_the_watchdog_brakes_and_says_so(arm):
    config = patient()
    config.watchdog = 0.1
    assert config.watchdog == pytest.approx(0.1)
    servo = movrek.Servo(arm, config)
    servo.send([2.0, 0.4, -0.6, 0, 0.3, 0])
    assert wait_until(lambda: servo.status.state == "braked", timeout=5)
    assert wait_until(lambda: np.abs(arm.get_arm_status()["dq"]).max() < 0.02, timeout=5)
    assert arm.get_arm_status()["q"][0] < 1.0  # braked short of the target


CTRL_C_PROGRAM = """\
import json, time
import numpy as np
import movrek
from movrek.stream import TelemetryReader

sent = TelemetryReader(arm)
servo_config = movrek.ServoConfig()
servo_config.limits.link_timeout = 1.0
try:
    with movrek.Servo(arm, servo_config) as servo:
        print("streaming", flush=True)
        start = time.monotonic()
        while True:  # a target running away at 1 rad/s
            servo.send([min(2.0, time.monotonic() - start), 0.4, -0.6, 0, 0.3, 0])
            time.sleep(1 / 30)
except KeyboardInterrupt:
    outcome = "interrupted"
time.sleep(0.3)  # the last set-points on their way to the port
commands = sent.read(timeout=0).mit_command
print(json.dumps({
    "outcome": outcome,
    "state": servo.status.state,
    "fastest": float(np.abs(commands["dq"]).max()),
    "last_velocity": float(np.abs(commands["dq"][-1]).max()),
    # per set-point handed in (seq): a loaded machine may have let a newer one replace some
    "largest_velocity_step": float((np.abs(np.diff(commands["dq"][:, 0]))
                                    / (np.diff(commands["seq"].astype(np.int64)) % 65536)).max()),
    "measured_velocity": float(np.abs(arm.get_arm_status()["dq"]).max()),
}), flush=True)
"""


def test_ctrl_c_brakes_to_rest_and_holds(simulator, tmp_path):
    # Ctrl-C once the servo is at speed.
    report = interrupted(CTRL_C_PROGRAM, simulator.device, tmp_path, ready="streaming", after_seconds=0.8)
    assert report["outcome"] == "interrupted" and report["state"] == "stopped"
    assert report["fastest"] > 0.5
    assert report["last_velocity"] < 1e-6
    # Within the acceleration limit of joint 0 (8 rad/s²) from one set-point to the next.
    assert report["largest_velocity_step"] <= 8 * 0.001 * 1.001
    assert report["measured_velocity"] < 0.05


@pytest.mark.parametrize("joint, end", [(2, -2.4), (0, 2.6)])
def test_freedrive_keeps_a_joint_pulled_past_its_end_within_the_margin(start_simulator, connect, tmp_path, joint, end):
    """A hand pulling a joint towards 0.1 rad past the end of its range: the limp joint runs at it
    fast, and the wall brakes it and stops it within 0.05 rad of the end."""
    hand = tmp_path / "hand"
    arm = controlled(connect(start_simulator("--hand", str(hand)).device))
    sent = TelemetryReader(arm)
    past = end + np.sign(end) * 0.1
    with movrek.freedrive(arm):
        with open(hand, "w") as fifo:
            fifo.write(f"hand {joint} {past} 10\n")
        time.sleep(3.0)
        q = sent.read(timeout=0).arm_status["q"][:, joint]
        with open(hand, "w") as fifo:
            fifo.write(f"hand {joint} 0 0\n")
    assert abs(q).max() > abs(end) - 0.1  # the hand took it to the end
    assert abs(q).max() < abs(end) + 0.05, f"joint {joint} reached {q[np.abs(q).argmax()]:.3f} rad"
    arm.disconnect()
