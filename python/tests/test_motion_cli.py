"""movrek move, teleop and replay, run as a user runs them, against virtual arms; teleoperation with
the virtual hand moving the leader, its recordings read back, and the leader's replayed."""

import math
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from movrek_testing.polling import wait_until
from cli_run import GENEROUS_SECONDS, failure_line, movrek, running_movrek, status_of, wait_until_open

import movrek as package
import movrek_usb
from movrek.firmware import JOINT_COUNT
from movrek.commands import motion as motion_command
from movrek.commands.motion import RecordedPath, replay_refusal, slowed_where_needed
from movrek.motion import Limits
from movrek.recording.plot import read

POWER_UP = [0.0, 0.4, -0.6, 0.0, 0.3, 0.0]  # the virtual arm's pose when it starts
NUMBER = r"-?\d+\.\d+"
# A loaded test machine may hold telemetry back for longer than the default 0.1 s; a lost device is
# still seen at once.
PATIENT = ("--link-timeout", "1")


def joint_states(device: str) -> tuple[np.ndarray, np.ndarray, str]:
    """Positions, velocities and firmware mode, as `movrek status` reads them."""
    state = status_of(device)
    motors = state["motors"][:JOINT_COUNT]
    return (np.array([m["position_rad"] for m in motors]), np.array([m["velocity_rad_s"] for m in motors]),
            state["firmware_mode"])


def test_move_goes_to_the_target_and_ends_only_a_session_it_started(simulator):
    device = ["--device", simulator.device]
    target = [0.5, 0.2, -0.3, 0.1, 0.3, -0.2]
    result = movrek("move", *device, "--to", ",".join(map(str, target)), "--seconds", "1", *PATIENT)
    assert result.returncode == 0, result
    assert re.fullmatch(rf"move: done in 1\.\d\d s, at ({NUMBER} ){{6}}rad, peak tracking error {NUMBER} rad\n",
                        result.stdout), result.stdout
    q, _, mode = joint_states(simulator.device)
    np.testing.assert_allclose(q, target, atol=0.02)
    assert mode == "idle"  # the session it started, it stopped

    assert movrek("session", "start", *device).returncode == 0
    assert movrek("move", *device, "--to", ",".join(map(str, POWER_UP)), "--seconds", "1", *PATIENT).returncode == 0
    q, _, mode = joint_states(simulator.device)
    np.testing.assert_allclose(q, POWER_UP, atol=0.02)
    assert mode == "session"  # the user's session, left running


@pytest.mark.parametrize(
    "to, seconds, line",
    [
        ("0,0.4,-3,0,0.3,0", "1", "movrek: move refused: joint 2 target -3.00 rad is outside -2.40..2.40"),
        ("2,0.4,-0.6,0,0.3,0", "0.5", "movrek: move refused: joint 0 velocity 7.50 rad/s at t=0.25 s exceeds 2.00"),
        ("0,0.4", "1", "movrek: move refused: target has 2 values, expected 6 (7 with the gripper)"),
        ("0,0.4,-0.6,0,0.3,0,0,0", "1", "movrek: move refused: target has 8 values, expected 6 (7 with the gripper)"),
        ("0,0.4,-0.6,0,0.3,0,2", "1", "movrek: move refused: gripper target 2.00 rad is outside -1.60..1.60"),
        ("0,0.4,-0.6,0,0.3,0,-1.5", "0.25", "movrek: move refused: gripper velocity 6.00 rad/s exceeds 3.00"),
        ("nan,0.4,-0.6,0,0.3,0", "1", "movrek: move refused: joint 0 target is not a finite number"),
    ],
)
def test_a_refused_move_names_why_and_leaves_the_arm_where_it_was(simulator, to, seconds, line):
    result = movrek("move", "--device", simulator.device, "--to", to, "--seconds", seconds)
    assert failure_line(result) == line
    assert result.stdout == ""
    q, dq, mode = joint_states(simulator.device)
    np.testing.assert_allclose(q, POWER_UP, atol=0.005)
    assert mode == "idle"


def test_a_move_takes_negative_positions_and_the_gripper_as_a_seventh(simulator):
    """`--to -0.5,...` is a value, not an unknown option; the 7th value is the gripper's, as servo
    takes it."""
    target = [-0.5, 0.2, -0.3, 0.1, 0.3, -0.2]
    result = movrek("move", "--device", simulator.device, "--to", ",".join(map(str, [*target, -0.6])),
                    "--seconds", "1", *PATIENT)
    assert result.returncode == 0, result
    q, _, _ = joint_states(simulator.device)
    np.testing.assert_allclose(q, target, atol=0.02)
    gripper = {m["motor"]: m for m in status_of(simulator.device)["motors"]}["gripper"]
    assert gripper["position_rad"] == pytest.approx(-0.6, abs=0.05)


def test_ctrl_c_during_a_move_brakes_the_arm_to_rest(simulator):
    with running_movrek("move", "--device", simulator.device, "--to", "1.2,0.4,-0.6,0,0.3,0", "--seconds", "4",
                        *PATIENT) as command:
        wait_until_open(command, simulator.device)
        time.sleep(1.5)
        command.send_signal(signal.SIGINT)
        assert command.wait(timeout=GENEROUS_SECONDS) == 130
        line = command.stderr.read()
    assert re.fullmatch(rf"movrek: interrupted; the arm braked to rest and holds at ({NUMBER} ){{6}}rad\n", line), line
    q, dq, _ = joint_states(simulator.device)
    assert 0.05 < q[0] < 1.15  # on its way, not at the target
    assert np.all(np.abs(dq) < 0.02)


def hand_path(hand, seconds: float) -> None:
    """A person's hand takes three joints and the gripper of the leader out and back, smoothly
    (peak speed 0.5 rad/s)."""
    start = time.monotonic()
    with open(hand, "w", buffering=1) as fifo:
        while (t := time.monotonic() - start) < seconds:
            s = (1 - math.cos(2 * math.pi * t / seconds)) / 2
            fifo.write(f"hand 0 {0.5 * s} 30\nhand 1 {0.4 + 0.3 * s} 60\nhand 3 {-0.4 * s} 5\nhand gripper {0.3 * s} 2\n")
            time.sleep(0.01)


def path(folder: Path) -> tuple[np.ndarray, np.ndarray]:
    """The host times (s) and joint positions of a recording's statuses."""
    statuses = read(folder).statuses
    return np.array([t for t, _ in statuses]) / 1e9, np.array([s["q"] for _, s in statuses])


def lag_and_error(leader: tuple[np.ndarray, np.ndarray], follower: tuple[np.ndarray, np.ndarray]) -> tuple[float, float]:
    """The lag (s) at which the follower's path is closest to the leader's, and its largest distance
    from it there (rad)."""
    best = (0.0, math.inf)
    for lag in np.arange(0, 0.2, 0.002):
        worst = max(np.abs(follower[1][:, j] - np.interp(follower[0] - lag, leader[0], leader[1][:, j])).max()
                    for j in range(JOINT_COUNT))
        best = min(best, (lag, worst), key=lambda candidate: candidate[1])
    return best


def test_teleop_records_both_arms_and_replay_plays_the_leader_back(start_simulator, tmp_path):
    hand = tmp_path / "hand"
    # The leader runs the simple model: on the physical chain the hand's springs swing the joints it
    # leaves free, and the follower, copying them, ends in a pose the moves below were not sized for.
    leader, follower = start_simulator("--hand", str(hand), "--physics", "simple"), start_simulator()
    folder = tmp_path / "demo"
    with running_movrek("teleop", "--leader", leader.device, "--follower", follower.device, "--record", str(folder),
                        *PATIENT) as teleop:
        assert teleop.stdout.readline() == f"teleop: {follower.device} follows {leader.device}; Ctrl-C to stop\n"
        hand_path(hand, 3.0)
        # A line a second while it runs: the rate the follower is commanded at, and how well it follows.
        progress = [teleop.stdout.readline() for _ in range(2)]
        for line in progress:
            found = re.fullmatch(rf"teleop: (\d+) commands/s to the follower, tracking error ({NUMBER}) rad "
                                 rf"\(peak ({NUMBER})\)\n", line)
            assert found, progress
            assert int(found.group(1)) > 0 and 0 <= float(found.group(2)) <= float(found.group(3))
        time.sleep(0.3)  # the leader settles where the hand left it
        teleop.send_signal(signal.SIGINT)
        status = teleop.wait(timeout=GENEROUS_SECONDS)
        line = teleop.stderr.read()
    assert status == 130, line
    found = re.fullmatch(rf"movrek: interrupted; teleop stopped after {NUMBER} s, follower peak tracking error "
                         rf"{NUMBER} rad; recorded {folder}/leader (\d+) ArmStatus, (\d+) commands, "
                         rf"{folder}/follower (\d+) ArmStatus, (\d+) commands\n", line)
    assert found, line
    leader_statuses, leader_commands, follower_statuses, follower_commands = map(int, found.groups())
    # The leader: made limp (joints and gripper) and held at the end; the follower: a joint and a
    # gripper set-point at each of the leader's statuses.
    assert leader_commands == 4
    assert follower_commands > 2 * 0.8 * 500 * 3
    leader_path, follower_path = path(folder / "leader"), path(folder / "follower")
    assert (len(leader_path[0]), len(follower_path[0])) == (leader_statuses, follower_statuses)

    assert np.ptp(leader_path[1][:, 0]) > 0.4  # the hand did move the leader
    lag, error = lag_and_error(leader_path, follower_path)
    assert error < 0.05 and lag <= 0.1, f"{error:.3f} rad at a lag of {lag * 1000:.0f} ms"

    device = ["--device", follower.device]
    assert movrek("move", *device, "--to", "1,0.4,-0.6,0,0.3,0", "--seconds", "1", *PATIENT).returncode == 0
    line = failure_line(movrek("replay", str(folder / "leader"), *device, "--approach", "0.1"))
    assert line.startswith("movrek: replay's move to the first pose refused: joint 0 velocity ")
    result = movrek("replay", str(folder / "leader"), *device, "--approach", "1.5", *PATIENT)
    assert result.returncode == 0, result
    assert re.fullmatch(rf"replay: done: \d+ of {leader_statuses} recorded positions over {NUMBER} s, peak tracking "
                        rf"error {NUMBER} rad\n", result.stdout), result.stdout
    q, _, _ = joint_states(follower.device)
    np.testing.assert_allclose(q, leader_path[1][-1], atol=0.02)


def test_teleop_ends_when_the_leader_is_lost_and_finishes_its_recordings(start_simulator, tmp_path):
    leader, follower = start_simulator(), start_simulator()
    folder = tmp_path / "demo"
    with running_movrek("teleop", "--leader", leader.device, "--follower", follower.device, "--record", str(folder),
                        *PATIENT) as teleop:
        assert teleop.stdout.readline().startswith("teleop: ")
        leader.stop()
        assert teleop.wait(timeout=GENEROUS_SECONDS) == 1
        line = teleop.stderr.read()
    assert re.fullmatch(rf"movrek: teleop aborted: leader: .+; after {NUMBER} s, .+; recorded .+\n", line), line
    assert (folder / "leader" / "metadata.yaml").exists() and (folder / "follower" / "metadata.yaml").exists()
    _, dq, _ = joint_states(follower.device)
    assert np.all(np.abs(dq) < 0.02)


def test_teleop_needs_both_arms_and_a_new_folder(start_simulator, tmp_path):
    leader, follower = start_simulator(), start_simulator()
    missing = str(tmp_path / "ttyACM9")
    line = failure_line(movrek("teleop", "--leader", leader.device, "--follower", missing))
    assert line.startswith(f"movrek: {missing}: no such device")
    taken = tmp_path / "taken"
    taken.mkdir()
    line = failure_line(movrek("teleop", "--leader", leader.device, "--follower", follower.device, "--record", str(taken)))
    assert line == f"movrek: {taken}: already exists (give a new folder)"
    assert [joint_states(arm.device)[2] for arm in (leader, follower)] == ["idle", "idle"]


def fast_recording(start_simulator, tmp_path) -> Path:
    """A recording of a joint flung by a stiff hand, far faster than any limit."""
    hand = tmp_path / "hand"
    config = movrek_usb.Config()
    config.device = start_simulator("--hand", str(hand)).device
    arm = movrek_usb.Arm(config)
    assert arm.connect() and wait_until(arm.is_connected)
    arm.emergency_stop()  # limp: only the hand moves it
    with package.Recorder(arm, tmp_path / "fast"):
        with open(hand, "w") as fifo:
            fifo.write("hand 0 1.0 1000\n")
        assert wait_until(lambda: abs(arm.get_arm_status()["q"][0] - 1.0) < 0.05, timeout=10)
    arm.disconnect()
    return tmp_path / "fast"


def test_replay_refuses_a_recording_beyond_the_limits_before_anything_moves(start_simulator, tmp_path):
    recording = fast_recording(start_simulator, tmp_path)
    target = start_simulator()
    result = movrek("replay", str(recording), "--device", target.device)
    assert re.fullmatch(rf"movrek: replay refused: {recording}: joint 0 velocity {NUMBER} rad/s at t={NUMBER} s "
                        r"exceeds 2\.00 by more than 10 %", failure_line(result))
    q, _, mode = joint_states(target.device)
    np.testing.assert_allclose(q, POWER_UP, atol=0.005)
    assert mode == "idle"


def test_replay_scale_time_auto_slows_a_fast_recording_into_the_limits(start_simulator, tmp_path):
    recording = fast_recording(start_simulator, tmp_path)
    target = start_simulator()
    assert movrek("replay", str(recording), "--device", target.device, "--scale-time", "0.5").returncode == 2
    result = movrek("replay", str(recording), "--device", target.device, "--scale-time", "auto", *PATIENT)
    assert result.returncode == 0, result
    slowed = re.search(rf"replay: done: \d+ of \d+ recorded positions over {NUMBER} s, slowed ({NUMBER}) times",
                       result.stdout)
    assert slowed, result.stdout
    assert float(slowed.group(1)) > 1
    q, _, _ = joint_states(target.device)
    statuses = read(recording).statuses
    assert abs(q[0] - statuses[-1][1]["q"][0]) < 0.05  # where the recording ends


def demo_recording(start_simulator, tmp_path) -> Path:
    """The README's example control loop, recorded: its MIT set-points end while it still moves."""
    result = subprocess.run([sys.executable, str(Path(__file__).resolve().parents[2] / "examples" / "control_loop.py"),
                             "--seconds", "1.5", "--plot", str(tmp_path / "loop.png"), "--record", str(tmp_path / "demo")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return tmp_path / "demo"


def fast_teleop_recording(start_simulator, tmp_path) -> Path:
    """A follower's own recording of a teleoperation whose leader a hand moved faster than the
    follower's limits: the follower at its velocity limit, its measured velocity above it; the
    gripper taken to 0.8 rad and left there."""
    hand = tmp_path / "hand"
    leader, follower = start_simulator("--hand", str(hand)), start_simulator()
    with running_movrek("teleop", "--leader", leader.device, "--follower", follower.device, "--record",
                        str(tmp_path / "tele"), *PATIENT) as teleop:
        assert teleop.stdout.readline().startswith("teleop: ")
        start = time.monotonic()
        with open(hand, "w", buffering=1) as fifo:
            while (t := time.monotonic() - start) < 2.0:
                s = (1 - math.cos(2 * math.pi * t / 1.0)) / 2  # joint 0 at up to 3.8 rad/s
                fifo.write(f"hand 0 {1.2 * s} 60\nhand gripper {0.8 * min(1.0, t)} 2\n")
                time.sleep(0.01)
        time.sleep(0.5)
        teleop.send_signal(signal.SIGINT)
        assert teleop.wait(timeout=GENEROUS_SECONDS) == 130, teleop.stderr.read()
    return tmp_path / "tele" / "follower"


@pytest.mark.parametrize("make", [demo_recording, fast_teleop_recording])
def test_replay_plays_a_recording_the_arm_made_at_its_own_speed(start_simulator, tmp_path, make):
    """The arm's own set-points where the recording has them: within the limits, so played at 1x,
    and one that ends moving comes to rest on its last position."""
    recording = make(start_simulator, tmp_path)
    target = start_simulator()
    result = movrek("replay", str(recording), "--device", target.device, "--approach", "1.5", *PATIENT)
    assert result.returncode == 0, result
    assert re.fullmatch(rf"replay: done: \d+ of \d+ recorded positions over {NUMBER} s, peak tracking error "
                        rf"{NUMBER} rad\n", result.stdout), result.stdout
    statuses, commands, _, _ = read(recording)
    q, dq, _ = joint_states(target.device)
    np.testing.assert_allclose(q, commands[-1][1]["q"][:JOINT_COUNT], atol=0.02)
    assert np.abs(dq).max() < 0.05
    gripper = status_of(target.device)["motors"][JOINT_COUNT]["position_rad"]
    assert gripper == pytest.approx(statuses[-1][1]["gripper"]["q"], abs=0.05)


def still_path(seconds: float = 1.0) -> RecordedPath:
    """The power-up pose for `seconds`, a position every 50 ms, the gripper at 0."""
    times = np.arange(0, seconds + 1e-9, 0.05)
    return RecordedPath(times, np.tile(POWER_UP, (len(times), 1)), np.zeros(len(times)))


def moving(path: RecordedPath, column: int, velocity: float, since: float = 0.0) -> RecordedPath:
    """`column` (6: the gripper) moving at `velocity` from `since` on."""
    travel = velocity * np.clip(path.times - since, 0, None)
    if column == JOINT_COUNT:
        return path._replace(gripper=path.gripper + travel)
    joints = path.joints.copy()
    joints[:, column] += travel
    return path._replace(joints=joints)


@pytest.mark.parametrize("path, reason", [
    (still_path(), ""),
    (moving(still_path(), 0, 2.15), ""),  # within the 10 % a measured path may run above the limit
    (moving(still_path(), 0, 2.3), r"joint 0 velocity 2\.30 rad/s at t=\d\.\d\d s exceeds 2\.00 by more than 10 %"),
    (moving(still_path(0.3), JOINT_COUNT, 4.0), r"gripper velocity 4\.00 rad/s at t=\d\.\d\d s exceeds 3\.00 by more than 10 %"),
    (moving(still_path(2.0), 1, 1.0, since=0.5),
     r"joint 1 position 1\.65 rad at t=1\.75 s is outside its range -1\.60\.\.1\.60: trim from t=1\.75 s"),
    (moving(still_path(1.2), JOINT_COUNT, 2.0, since=0.2), r"gripper position 1\.70 rad at t=1\.05 s is outside its range"),
    (moving(still_path(), 3, math.nan), r"joint 3 position is not a finite number at t=0\.00 s"),
])
def test_replay_checks_the_whole_path_gripper_included(path, reason):
    if reason:
        assert re.match(reason, replay_refusal(path, Limits()))
    else:
        assert replay_refusal(path, Limits()) == ""


def test_auto_slows_only_the_stretches_that_need_it():
    # Joint 0 at 4 rad/s from 0.5 s to 0.75 s, then standing: twice its limit, for a quarter second.
    path = moving(still_path(2.0), 0, 4.0, since=0.5)
    path = path._replace(joints=np.minimum(path.joints, [1.0, *POWER_UP[1:]]))
    slowed = slowed_where_needed(path, Limits())
    assert replay_refusal(slowed, Limits()) == ""
    stretches, before = np.diff(slowed.times), np.diff(path.times)
    fast = np.abs(np.diff(path.joints[:, 0])) > 0
    assert np.all(stretches[fast] > before[fast] * 1.5)  # 4 rad/s down to 2.2
    np.testing.assert_allclose(stretches[~fast], before[~fast])  # the rest keeps its own pace
    assert slowed.times[-1] < path.times[-1] * 1.3


@pytest.mark.parametrize("content, complaint", [(None, "No such file or directory"),
                                                 (b"not an mcap", "not a movrek recording")])
def test_replay_names_what_is_not_a_recording(tmp_path, content, complaint):
    recording = tmp_path / "run"
    if content is not None:
        recording.mkdir()
        (recording / "movrek.mcap").write_bytes(content)
    assert complaint in failure_line(movrek("replay", str(recording), "--device", str(tmp_path / "ttyACM9")))


def test_servo_moves_to_the_targets_on_standard_input_and_ignores_bad_lines(simulator):
    target = [0.4, 0.3, -0.5, 0.1, 0.3, 0.0]
    lines = ["0.1 0.4 -0.6 0 0.3 0", "not a target", "1,2,3", "0.2,0.4,-0.6,0,0.3,0,nan"]
    with running_movrek("servo", "--device", simulator.device, *PATIENT, stdin=subprocess.PIPE) as servo:
        for line in lines:
            servo.stdin.write(line + "\n")
            servo.stdin.flush()
            time.sleep(0.05)
        end = time.monotonic() + 1.5  # a 30 Hz stream long enough for a report
        while time.monotonic() < end:
            servo.stdin.write(" ".join(map(str, target)) + "\n")
            servo.stdin.flush()
            time.sleep(1 / 30)
        servo.stdin.close()  # end of input: brake, hold, exit 0
        assert servo.wait(timeout=GENEROUS_SECONDS) == 0
        out, err = servo.stdout.read(), servo.stderr.read()
    assert err.splitlines() == [
        "servo: line 2: expected 6 or 7 numbers, not 'not a target'; ignored",
        "servo: line 3: expected 6 or 7 numbers, not '1,2,3'; ignored",
        "servo: line 4: expected 6 or 7 numbers, not '0.2,0.4,-0.6,0,0.3,0,nan'; ignored",
    ], err
    assert re.search(rf"servo: target ({NUMBER} ){{6}}rad, tracking error ({NUMBER} ){{6}}rad\n", out), out
    assert re.search(rf"servo: end of input; at rest at ({NUMBER} ){{6}}rad", out), out
    q, dq, mode = joint_states(simulator.device)
    np.testing.assert_allclose(q, target, atol=0.02)
    assert np.abs(dq).max() < 0.05 and mode == "idle"


@pytest.mark.parametrize("hold_last", [False, True], ids=["watchdog", "hold last"])
def test_a_target_sent_once_is_abandoned_by_the_watchdog_saying_so_or_held_with_hold_last(simulator, hold_last):
    """One target, then nothing for three seconds: the watchdog brakes the arm short of it and says
    so; with --hold-last the servo keeps chasing it to the end."""
    target = [0.8, *POWER_UP[1:]]
    options = ["--hold-last"] if hold_last else []
    with running_movrek("servo", "--device", simulator.device, *PATIENT, *options, stdin=subprocess.PIPE) as servo:
        servo.stdin.write(" ".join(map(str, target)) + "\n")
        servo.stdin.flush()
        time.sleep(3)
        servo.stdin.close()
        assert servo.wait(timeout=GENEROUS_SECONDS) == 0
        out = servo.stdout.read()
    told = re.findall(rf"servo: no new target for 0\.2 s \(--watchdog\): braked to rest, holding at ({NUMBER}) "
                      rf"(?:{NUMBER} ){{5}}rad; the next target resumes \(--hold-last keeps chasing the last one\)\n",
                      out)
    # Where the arm is at the end of input: where the watchdog left it, or the target reached.
    at_end = float(re.search(rf"servo: end of input; at rest at ({NUMBER}) ", out).group(1))
    if hold_last:
        assert told == [], out
        assert at_end == pytest.approx(0.8, abs=0.02)
    else:
        assert len(told) == 1, out
        assert 0.05 < at_end < 0.6 and float(told[0]) == pytest.approx(at_end, abs=0.06)  # still settling


def test_freedrive_lets_a_hand_move_the_arm_and_holds_where_it_is_left(start_simulator, tmp_path):
    hand = tmp_path / "hand"
    sim = start_simulator("--hand", str(hand))
    with running_movrek("freedrive", "--device", sim.device, "--record", str(tmp_path / "taught")) as freedrive:
        assert freedrive.stdout.readline().startswith("freedrive: ")
        with open(hand, "w") as fifo:
            fifo.write("hand 0 0.5 20\n")  # a gentle hand: the limp joint follows it
        time.sleep(2.0)
        with open(hand, "w") as fifo:
            fifo.write("hand 0 0 0\n")  # let go
        time.sleep(0.2)
        freedrive.send_signal(signal.SIGINT)
        assert freedrive.wait(timeout=GENEROUS_SECONDS) == 130
        err = freedrive.stderr.read()
    held = re.fullmatch(rf"movrek: interrupted; the arm holds at ((?:{NUMBER} ){{6}})rad; recorded .*\n", err)
    assert held, err
    assert abs(float(held.group(1).split()[0]) - 0.5) < 0.05  # the hand did move it
    time.sleep(0.5)
    q, _, _ = joint_states(sim.device)
    assert abs(q[0] - 0.5) < 0.05  # and it stays where the hand left it
    assert (tmp_path / "taught" / "metadata.yaml").exists()


class RecordingServo:
    """Keeps what play() hands a servo: (positions, gripper, velocities)."""

    def __init__(self, arm) -> None:
        self.sent, self.arm = [], arm

    def send(self, positions, gripper=None, velocities=None):
        self.sent.append((np.array(positions), gripper, np.array(velocities)))
        self.arm.gripper = gripper  # the gripper gets there
        return positions

    def wait(self):
        return "braked"


class StandingArm:
    def __init__(self, path: RecordedPath) -> None:
        self.gripper, self.last = 0.0, path.joints[-1]

    def get_gripper_status(self):
        return {"q": self.gripper}

    def get_arm_status(self):
        return {"q": self.last, "dq": np.zeros(JOINT_COUNT)}


def test_play_brings_the_gripper_first_then_the_path_with_its_velocities_and_shows_progress(monkeypatch, capsys):
    monkeypatch.setattr(motion_command, "REPLAY_PROGRESS_SECONDS", 0.1)
    path = moving(still_path(0.4), 0, 1.0)
    path = path._replace(gripper=0.3 + 0.5 * path.times)
    arm = StandingArm(path)
    servo = RecordingServo(arm)
    assert motion_command.play(arm, servo, path, approach=1.0) == "braked"
    first, *played, last = servo.sent
    assert first[1] == pytest.approx(0.3) and not first[2].any()  # the gripper to its first position, joints standing
    assert all(np.allclose(velocities, [1.0, 0, 0, 0, 0, 0]) for _, _, velocities in played)
    assert played[0][0][0] < 0.05 and 0.35 < played[-1][0][0] <= 0.4
    np.testing.assert_allclose(last[0], path.joints[-1])
    assert last[1] == pytest.approx(path.gripper[-1]) and not last[2].any()  # comes to rest on the last position
    assert re.fullmatch(r"(replay: \d of 0 s\n)+", capsys.readouterr().out)
def answers_stop_requests(pid: int) -> bool:
    """Whether the movrek process listens for stop requests (its socket, in the abstract namespace)."""
    with open("/proc/net/unix") as sockets:
        return any(line.split()[-1] == f"@movrek-stop-{pid}" for line in sockets.read().splitlines()[1:]
                   if len(line.split()) == 8)


def test_estop_from_a_second_terminal_stops_a_move_that_holds_the_port(simulator):
    """The port has one client: the moving process sends the stop it is asked for, and says so."""
    device = ["--device", simulator.device]
    with running_movrek("move", *device, "--to", "1,0,0,0,0,0", "--seconds", "30", *PATIENT) as move:
        wait_until_open(move, simulator.device)
        assert wait_until(lambda: answers_stop_requests(move.pid), GENEROUS_SECONDS)
        stopped = movrek("estop", *device)
        assert stopped.returncode == 0, stopped
        assert re.fullmatch(rf"estop: ok, sent by movrek \(pid {move.pid}\), which holds {re.escape(simulator.device)}"
                            r" \(\d+\.\d ms\)\n", stopped.stdout), stopped.stdout
        assert move.wait(timeout=GENEROUS_SECONDS) == 1  # the move ends, aborted, well before its 30 s
        assert move.stderr.read().startswith("movrek: move aborted: ")
    _, _, mode = joint_states(simulator.device)
    assert mode == "emergency stop"


def test_estop_beside_a_holder_that_takes_no_requests_says_who_holds_the_port(simulator):
    holder = subprocess.Popen([sys.executable, "-c", HOLDING_PROGRAM, simulator.device], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        line = failure_line(movrek("estop", "--device", simulator.device))
        assert re.fullmatch(rf"movrek: {re.escape(simulator.device)}: in use by \S+ \(pid {holder.pid}\)", line), line
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


HOLDING_PROGRAM = """
import sys, time, movrek_usb
config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
print("holding", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("command", [
    ["move", "--to", "0.6,0.4,-0.6,0,0.3,0", "--seconds", "3"],
    ["servo"],
], ids=["move", "servo"])
def test_a_motion_is_viewed_and_recorded_from_the_process_that_moves_the_arm(simulator, tmp_path, command):
    """The port has one client: the live view and the Recorder run beside the motion, and show the
    commands it sends."""
    from movrek_testing.foxglove_client import FoxgloveClient

    folder = tmp_path / "run"
    stdin = subprocess.PIPE if command == ["servo"] else subprocess.DEVNULL
    with running_movrek(*command, "--device", simulator.device, "--record", str(folder), "--view", "0", *PATIENT,
                        stdin=stdin) as moving:
        served = re.fullmatch(rf"{command[0]}: serving ws://127\.0\.0\.1:(\d+) \(Foxglove: open connection\)\n",
                              moving.stdout.readline())
        assert served
        client = FoxgloveClient(int(served.group(1)))
        client.subscribe(["/movrek/arm_status", "/movrek/mit_command", "/movrek/motion"])
        seen: set[str] = set()
        deadline = time.monotonic() + GENEROUS_SECONDS
        while seen != {"/movrek/arm_status", "/movrek/mit_command", "/movrek/motion"} and time.monotonic() < deadline:
            if moving.stdin:
                moving.stdin.write("0.6 0.4 -0.6 0 0.3 0\n")
                moving.stdin.flush()
            if message := client.receive(timeout=0.05):
                seen.add(message[0])
        client.close()
        assert seen == {"/movrek/arm_status", "/movrek/mit_command", "/movrek/motion"}
        if moving.stdin:
            moving.stdin.close()
        assert moving.wait(timeout=GENEROUS_SECONDS) == 0, moving.stderr.read()
        last = moving.stdout.read().splitlines()[-1]
    assert re.search(rf"; recorded {folder} (\d+) ArmStatus, (\d+) commands$", last), last
    statuses, commands, _, _ = read(folder)
    assert statuses and commands  # the moving process's own commands, beside what the arm measured
