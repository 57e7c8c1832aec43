"""movrek.motion against the virtual arm: moves, trajectories and teleoperation from Python, their
refusals and aborts, Ctrl-C (a smooth stop, then KeyboardInterrupt) and the interpreter lock."""

import math
import threading
import time

import numpy as np
import pytest
from movrek_testing.arms import controlled, interrupted
from movrek_testing.polling import wait_until

import movrek
from movrek.firmware import CONTROL_MIT, CONTROL_TYPE_MASK, GRAVITY_COMPENSATION, JOINT_COUNT
from movrek.motion import MotionAborted, MotionRefused, Runner, RunnerConfig, check_trajectory, move_to
from movrek.stream import TelemetryReader

POSITION_TOLERANCE = 0.02  # rad: where a move ends, against the MIT springs' own settling
REST = 0.02  # rad/s: a joint slower than this is at rest


@pytest.fixture
def arm(simulator, connect):
    arm = controlled(connect(simulator.device))
    yield arm
    arm.disconnect()


def patient(config=None):
    """The defaults, but patient with telemetry on a loaded test machine; a lost device is still
    seen at once."""
    config = config or RunnerConfig()
    config.limits.link_timeout = 1.0
    return config


def at_rest(arm) -> bool:
    return bool(np.all(np.abs(arm.get_arm_status()["dq"]) < REST))


def test_move_to_reaches_its_target_with_the_configured_gains(arm):
    config = patient()
    config.gains.kp = 30
    config.gains.kd[:] = [1.5] * JOINT_COUNT
    target = [0.5, 0.2, -0.3, 0.1, 0.3, -0.2]
    sent = TelemetryReader(arm)

    status = move_to(arm, target, 1.0, config)

    assert (status.state, status.progress, status.duration_s) == ("done", 1.0, 1.0)
    assert status.elapsed_s >= 1.0 and status.peak_tracking_error < 0.1
    assert wait_until(lambda: at_rest(arm) and np.allclose(arm.get_arm_status()["q"], target, atol=POSITION_TOLERANCE))
    commands = sent.read(timeout=0).mit_command
    assert len(commands) >= 900  # about one a millisecond for a second
    np.testing.assert_allclose(commands["kp"], 30)
    np.testing.assert_allclose(commands["kd"], 1.5)
    assert set(commands["control_mode"]) == {CONTROL_MIT | GRAVITY_COMPENSATION}
    np.testing.assert_allclose(commands["q"][-1], target, atol=1e-6)
    np.testing.assert_allclose(commands["dq"][-1], 0, atol=1e-6)


def slow_joint_1() -> RunnerConfig:
    config = RunnerConfig()
    config.limits.max_velocity[1] = 0.1
    return config


@pytest.mark.parametrize(
    "target, config, reason",
    [
        ([0, 0.4, -3.0, 0, 0.3, 0], None, "joint 2 target -3.00 rad is outside -2.40..2.40"),
        ([0, 0.0, -0.6, 0, 0.3, 0], slow_joint_1(), "joint 1 velocity -0.75 rad/s at t=0.50 s exceeds 0.10"),
        ([0, 0.4, -0.6], None, "target has 3 values, expected 6"),
        ([0, 0.4, math.nan, 0, 0.3, 0], None, "joint 2 target is not a finite number"),
    ],
    ids=["out of range", "too fast for its own limits", "wrong length", "NaN"],
)
def test_a_refused_move_raises_with_the_reason_and_nothing_moves(arm, target, config, reason):
    before = arm.get_arm_status()["q"]
    sent = TelemetryReader(arm)
    with pytest.raises(MotionRefused) as refused:
        move_to(arm, target, 1.0, config)
    assert refused.value.reason == reason == str(refused.value)
    assert refused.value.status.state == "refused"
    time.sleep(0.1)
    assert len(sent.read(timeout=0).mit_command) == 0
    np.testing.assert_allclose(arm.get_arm_status()["q"], before, atol=1e-3)


def test_a_trajectory_starts_at_its_time_and_ends_at_its_last_waypoint(arm):
    times = np.array([0.4, 0.8, 1.2])
    positions = np.tile(arm.get_arm_status()["q"], (3, 1))
    positions[:, 0] = [0.2, 0.3, 0.1]
    sent = TelemetryReader(arm)
    start = time.monotonic() + 0.3

    status = movrek.run_trajectory(arm, times, positions, start=start, config=patient())

    assert status.state == "done" and status.duration_s == pytest.approx(1.2)
    commands = sent.read(timeout=0).mit_command
    assert commands["host_time_ns"][0] >= start * 1e9  # both CLOCK_MONOTONIC
    np.testing.assert_allclose(commands["q"][-1], positions[-1], atol=1e-6)
    assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 0.1) < POSITION_TOLERANCE)


@pytest.mark.parametrize(
    "times, positions, velocities, outcome",
    [
        ([0, 1], [[0] * 6, [0.5] * 6], None, ""),
        ([0, 1], [[0] * 6, [0.5] * 6], [[0] * 6, [0] * 6], ""),
        ([0, 1], [[0] * 6, [0.5] * 6], [[0] * 6, [0.3] * 6], "point 1: joint 0 velocity 0.30 rad/s at the end"),
        ([0, 1], [[0] * 6, [5.0] * 6], None, "joint 0 position 5.00 rad at t=1.00 s is outside -2.60..2.60"),
        ([0, 1, 1], [[0] * 6] * 3, None, "point 2: time 1.000 s is not after point 1's 1.000 s"),
        ([0, 1], [[0] * 5, [0.5] * 5], None, "point 0 has 5 positions, expected 6"),
        ([0, 1], [[0] * 6], None, ValueError("one row per time")),
        ([0, 1], [[0] * 6, [0.5] * 6], [[0] * 6], ValueError("shape of positions")),
        ([[0, 1]], [[0] * 6, [0.5] * 6], None, ValueError("one-dimensional")),
    ],
)
def test_check_trajectory_judges_arrays_as_a_runner_would(times, positions, velocities, outcome):
    if isinstance(outcome, ValueError):
        with pytest.raises(ValueError, match=str(outcome)):
            check_trajectory(times, positions, velocities)
    else:
        assert check_trajectory(times, positions, velocities).startswith(outcome)
        assert bool(outcome) == bool(check_trajectory(times, positions, velocities))


def test_limits_and_gains_are_the_motion_librarys_defaults_and_fields_are_views():
    config = RunnerConfig()
    np.testing.assert_array_equal(config.limits.max_velocity, [2, 2, 2, 3, 3, 3])
    np.testing.assert_array_equal(config.limits.min_position, [-2.6, -1.6, -2.4, -2.6, -1.8, -3.0])
    np.testing.assert_array_equal(config.gains.kp, [40] * JOINT_COUNT)
    assert (config.limits.gripper.max_velocity, config.limits.max_tracking_error, config.period) == (3.0, 0.25, 0.001)
    assert config.limits.link_timeout.total_seconds() == 0.1

    limits = config.limits
    limits.max_acceleration[3] = 1.0
    del config
    np.testing.assert_array_equal(limits.max_acceleration, [8, 6, 8, 1, 15, 15])  # kept alive by its view
    with pytest.raises(ValueError):
        limits.max_velocity = [1.0, 2.0]
    assert "joint 3 acceleration" in check_trajectory([0, 0.5], [[0] * 6, [0, 0, 0, 0.4, 0, 0]], limits=limits)


def test_a_move_held_back_by_a_hand_aborts_with_the_joint(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    arm = controlled(connect(start_simulator("--hand", str(hand)).device))
    with open(hand, "w") as fifo:
        fifo.write(f"hand 0 {arm.get_arm_status()['q'][0]} 1000\n")
    with pytest.raises(MotionAborted) as aborted:
        move_to(arm, [1.0, 0.4, -0.6, 0, 0.3, 0], 2.0, patient())
    assert aborted.value.status.state == "aborted"
    assert aborted.value.reason.startswith("joint 0 ") and "t=" in aborted.value.reason
    arm.disconnect()


def test_other_threads_run_and_read_progress_while_a_move_waits(arm):
    """The wait releases the interpreter lock: a thread polling every millisecond keeps its pace
    (were the lock held, it would get one turn per wait slice, 50 ms)."""
    runner = Runner(arm, patient())
    polls: list[tuple[float, str, float]] = []
    done = threading.Event()

    def poll():
        while not done.is_set():
            status = runner.status
            polls.append((time.monotonic(), status.state, status.progress))
            time.sleep(0.001)

    poller = threading.Thread(target=poll)
    with runner:
        runner.move_to([0.3, 0.4, -0.6, 0, 0.3, 0], 1.0)
        poller.start()
        runner.wait()
        done.set()
    poller.join()
    during = [(t, progress) for t, state, progress in polls if state == "running"]
    gaps = np.diff([t for t, _ in during])
    assert len(during) > 20 and np.median(gaps) < 0.02, f"{len(during)} polls, median gap {np.median(gaps):.3f} s"
    progress = [p for _, p in during]
    assert progress == sorted(progress) and progress[0] < 0.5 < progress[-1] <= 1.0


CTRL_C_PROGRAM = """\
import json, threading, time
import numpy as np
import movrek
from movrek.stream import TelemetryReader

sent, watch = TelemetryReader(arm), TelemetryReader(arm)

def announce():
    while not len(watch.read(timeout=0.1).mit_command):
        pass
    print("moving", flush=True)

threading.Thread(target=announce, daemon=True).start()
patient = movrek.RunnerConfig()
patient.limits.link_timeout = 1.0
try:
    movrek.move_to(arm, [1.2, 0.4, -0.6, 0, 0.3, 0], seconds=4.0, config=patient)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
batch = sent.read(timeout=0)
commands = batch.mit_command
time.sleep(0.3)
print(json.dumps({
    "outcome": outcome,
    "lost": batch.lost,
    "commands": len(commands),
    "largest_step": float(np.abs(np.diff(commands["q"], axis=0)).max()),
    "fastest": float(np.abs(commands["dq"]).max()),
    "last_control_mode": int(commands["control_mode"][-1]),
    "last_velocity": float(np.abs(commands["dq"][-1]).max()),
    "measured_velocity": float(np.abs(arm.get_arm_status()["dq"]).max()),
}), flush=True)
"""


def test_ctrl_c_during_move_to_brakes_to_rest_then_raises(simulator, tmp_path):
    # Ctrl-C once up to speed: 0.56 rad/s at the middle of the move.
    report = interrupted(CTRL_C_PROGRAM, simulator.device, tmp_path, ready="moving", after_seconds=1.0)
    assert report["outcome"] == "interrupted" and report["lost"] == 0
    assert report["commands"] < 3500  # cut short of the 4 s move
    assert report["fastest"] > 0.1  # it was moving when interrupted
    # Braked, not aborted: no hold frame, the last set-point at rest, and no jump on the way.
    assert report["last_control_mode"] & CONTROL_TYPE_MASK == CONTROL_MIT
    assert report["last_velocity"] < 1e-6
    assert report["largest_step"] < 0.05
    assert report["measured_velocity"] < 0.05


def test_teleoperate_copies_the_leader_until_its_time_is_up(start_simulator, connect, tmp_path):
    hand = tmp_path / "hand"
    leader = controlled(connect(start_simulator("--hand", str(hand)).device))
    follower = connect(start_simulator().device)
    with pytest.raises(MotionRefused, match="follower: the arm is not in its control session"):
        movrek.teleoperate(leader, follower, seconds=1.0)
    controlled(follower)
    with open(hand, "w") as fifo:
        fifo.write("hand 0 0.4 30\nhand 3 -0.3 5\n")

    status = movrek.teleoperate(leader, follower, seconds=3.0, config=patient(movrek.TeleopConfig()))

    assert status.state == "stopped" and status.elapsed_s > 2.5
    leader_q, follower_q = leader.get_arm_status()["q"], follower.get_arm_status()["q"]
    assert abs(leader_q[0] - 0.4) < 0.05  # the hand did move it
    np.testing.assert_allclose(follower_q, leader_q, atol=0.03)
    leader.disconnect()
    follower.disconnect()
