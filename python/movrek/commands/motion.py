"""movrek move, teleop, replay, servo, freedrive: the arm moved by the motion runner, one arm copying
another, a recording played back, targets read from standard input, and the arm moved by hand. Each puts its arms in a control session with the joints in MIT mode, and
ends a session it started (the firmware then holds every joint where it is)."""

from __future__ import annotations

import argparse
import contextlib
import math
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterator, TypeVar

import movrek_usb
import numpy as np

from ..firmware import CONTROL_MIT, JOINT_COUNT, FirmwareMode
from ..periodic import repeated
from ..motion import (
    Limits,
    MotionError,
    MotionRefused,
    MotionStatus,
    Runner,
    RunnerConfig,
    Teleop,
    TeleopConfig,
    check_trajectory,
)
from ..recording import Recorder
from ..servo import Servo, ServoConfig, freedrive, near_range_end
from ..connection import Failure, open_arm
from ..cameras import CameraError
from .common import Commands, Interrupted, add_camera_option, cameras_line, cameras_of, positive_seconds
from .recording import read_recording

REQUEST_SECONDS = 1.0  # for each answer of the set-up requests
APPROACH_SECONDS = 3.0  # replay's move to the first pose, unless given
# Replay takes one recorded position per this many seconds as a waypoint: the spline through them
# follows a hand's motion closely, while one through every status (2 ms apart) would swing with the
# jitter of a few milliseconds in the statuses' own times.
REPLAY_STEP_SECONDS = 0.05
GRIPPER_REPLAY_PERIOD = 0.02  # s between looks at the recorded gripper position


def register(commands: Commands) -> None:
    sub = commands.add("move", cmd_move, "move the joints to positions, smoothly and within the limits", json=False)
    sub.add_argument("--to", type=positions, required=True, metavar="Q0,...,Q5", help="joint positions, rad")
    sub.add_argument("--seconds", type=positive_seconds, required=True, help="how long the move takes")
    add_link_timeout(sub)
    sub = commands.add("teleop", cmd_teleop, "the follower arm copies the leader, which you move by hand, until "
                       "Ctrl-C", device=False, json=False)
    sub.add_argument("--leader", required=True, metavar="DEVICE", help="the arm you move by hand")
    sub.add_argument("--follower", required=True, metavar="DEVICE", help="the arm that copies it")
    sub.add_argument("--record", type=Path, metavar="DIR",
                     help="a new folder for two recordings, DIR/leader and DIR/follower")
    add_camera_option(sub, "the follower's recording (with --record)")
    add_link_timeout(sub)
    sub = commands.add("replay", cmd_replay, "move to a recording's first pose, then play its measured positions "
                       "back at their own times", json=False)
    sub.add_argument("recording", metavar="RECORDING", type=Path, help="a recording folder")
    sub.add_argument("--approach", type=positive_seconds, default=APPROACH_SECONDS, metavar="SECONDS",
                     help=f"how long the move to the first pose takes (default {APPROACH_SECONDS:g})")
    sub.add_argument("--scale-time", type=time_scale, default=1.0, metavar="FACTOR",
                     help="play the recording FACTOR times slower (default 1), or auto: the smallest factor that "
                     "keeps it within the limits (a hand may have moved the arm faster than they allow)")
    add_link_timeout(sub)
    sub = commands.add("servo", cmd_servo, "move the joints to the targets read from standard input, one a line "
                       "(6 numbers, or 7 with the gripper), smoothly and within the limits", json=False)
    default_watchdog = ServoConfig().watchdog
    sub.add_argument("--watchdog", type=positive_seconds, default=default_watchdog, metavar="SECONDS",
                     help=f"brake to rest and hold after this long without a new target (default {default_watchdog:g})")
    add_link_timeout(sub)
    sub = commands.add("freedrive", cmd_freedrive, "make the arm limp (gravity compensated) to move it by hand, "
                       "until Ctrl-C; then it holds where it is", json=False)
    sub.add_argument("--record", type=Path, metavar="DIR", help="a new folder to record into (replay plays it back)")
    add_camera_option(sub, "the recording (with --record)")


def add_link_timeout(sub: argparse.ArgumentParser) -> None:
    default = Limits().link_timeout.total_seconds()
    sub.add_argument("--link-timeout", type=positive_seconds, default=default, metavar="SECONDS",
                     help=f"end the motion in a hold when an arm sends no status for this long (default {default:g})")


Config = TypeVar("Config", RunnerConfig, TeleopConfig, ServoConfig)


def configured(config: Config, args: argparse.Namespace) -> Config:
    config.limits.link_timeout = args.link_timeout
    return config


def positions(text: str) -> list[float]:
    try:
        return [float(value) for value in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"positions are comma-separated numbers, not {text}") from None


@contextlib.contextmanager
def controlled(arm: movrek_usb.Arm, device: str) -> Iterator[None]:
    """The arm in a control session with its joints in MIT mode, as the motion runner needs it."""
    started = arm.get_arm_status()["mode"] != FirmwareMode.SESSION
    if started and not arm.start_session(REQUEST_SECONDS):
        raise Failure(f"{device}: session start refused, or no answer within {REQUEST_SECONDS:g} s")
    try:
        for joint in range(JOINT_COUNT):
            if not arm.set_motor_control_mode(joint, "mit", REQUEST_SECONDS):
                raise Failure(f"{device}: mode {joint} mit refused, or no answer within {REQUEST_SECONDS:g} s")
        yield
    finally:
        if started:
            arm.stop_session(REQUEST_SECONDS)


@contextlib.contextmanager
def connected(device: str) -> Iterator[movrek_usb.Arm]:
    arm = open_arm(device)
    try:
        with controlled(arm, device):
            yield arm
    finally:
        arm.disconnect()


def failed(what: str, error: MotionError) -> Failure:
    return Failure(f"{what} {'refused' if isinstance(error, MotionRefused) else 'aborted'}: {error.reason}")


def joints(q: Any) -> str:
    return " ".join(f"{value:.3f}" for value in q)


def moved(arm: movrek_usb.Arm, runner: Runner, what: str, start: Callable[[], None]) -> MotionStatus:
    """Starts a motion and waits for its end; one line when it is refused, aborted or interrupted."""
    try:
        start()
        return runner.wait()
    except MotionError as error:
        raise failed(what, error) from None
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted; the arm braked to rest and holds at {joints(arm.get_arm_status()['q'])} "
                          "rad") from None


def cmd_move(args: argparse.Namespace) -> int:
    with connected(args.device) as arm, Runner(arm, configured(RunnerConfig(), args)) as runner:
        status = moved(arm, runner, "move", lambda: runner.move_to(args.to, args.seconds))
        print(f"move: {status.state} in {status.elapsed_s:.2f} s, at {joints(arm.get_arm_status()['q'])} rad, "
              f"peak tracking error {status.peak_tracking_error:.3f} rad")
    return 0


def time_scale(text: str) -> float | str:
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not (value >= 1 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"the time scale is auto or a number from 1 up, not {text}")
    return value


LARGEST_TIME_SCALE = 100.0


def fitting_scale(times: np.ndarray, recorded: np.ndarray) -> float:
    """The smallest factor (to 1 %) that slows the trajectory into the limits: its velocities fall
    with the factor, its accelerations with its square; the range does not change. 1 when it fits."""
    if not check_trajectory(times, recorded):
        return 1.0
    if check_trajectory(times * LARGEST_TIME_SCALE, recorded):
        return LARGEST_TIME_SCALE  # never fits: the check below says why
    low, high = 1.0, LARGEST_TIME_SCALE
    while high / low > 1.01:
        middle = math.sqrt(low * high)
        low, high = (middle, high) if check_trajectory(times * middle, recorded) else (low, middle)
    return high


@contextlib.contextmanager
def gripper_replayed(arm: movrek_usb.Arm, times: np.ndarray, gripper: np.ndarray) -> Iterator[None]:
    """Sends the recorded gripper positions at their times (from now) while the block runs, a
    set-point when the position changes."""
    gains = TeleopConfig()
    start, sent = time.monotonic(), None

    def play() -> None:
        nonlocal sent
        target = float(np.interp(time.monotonic() - start, times, gripper))
        if target != sent:
            arm.send_gripper_command(target, 0, 0, gains.gripper_kp, gains.gripper_kd, CONTROL_MIT)
            sent = target

    with repeated(play, GRIPPER_REPLAY_PERIOD, "movrek-replay-gripper"):
        yield


def cmd_replay(args: argparse.Namespace) -> int:
    """Checks the whole recording against the limits (slowed by --scale-time) before anything moves."""
    statuses, _, _, _ = read_recording(args.recording, "replay", whole=True)
    if not statuses:
        raise Failure(f"{args.recording}: no ArmStatus messages to replay")
    times = np.array([status["timestamp_us"] for _, status in statuses], dtype=np.float64)
    times = (times - times[0]) / 1e6
    picked = np.unique(np.append(np.searchsorted(times, np.arange(0, times[-1], REPLAY_STEP_SECONDS)), len(times) - 1))
    times = times[picked]
    recorded = np.array([statuses[i][1]["q"] for i in picked], dtype=np.float64)
    gripper = np.array([statuses[i][1]["gripper"]["q"] for i in picked], dtype=np.float64)
    scale = fitting_scale(times, recorded) if args.scale_time == "auto" else args.scale_time
    times = times * scale
    if reason := check_trajectory(times, recorded):
        slowed = f" (slowed {scale:.2f} times)" if scale != 1 else ""
        raise Failure(f"replay refused: {args.recording}{slowed}: {reason}")
    with connected(args.device) as arm, Runner(arm, configured(RunnerConfig(), args)) as runner:
        moved(arm, runner, "replay's move to the first pose", lambda: runner.move_to(recorded[0], args.approach))
        with gripper_replayed(arm, times, gripper):
            status = moved(arm, runner, "replay", lambda: runner.run(times, recorded))
    slowed = f", slowed {scale:.2f} times" if scale != 1 else ""
    print(f"replay: {status.state}: {len(times)} of {len(statuses)} recorded positions over {times[-1]:.2f} s"
          f"{slowed}, peak tracking error {status.peak_tracking_error:.3f} rad")
    return 0


def cmd_teleop(args: argparse.Namespace) -> int:
    """Runs until Ctrl-C (exit 130) or until teleoperation is refused or aborted (exit 1); either
    way the follower brakes to rest or holds, and the recordings are finished."""
    problem = None
    with contextlib.ExitStack() as stack:
        leader = stack.enter_context(connected(args.leader))
        follower = stack.enter_context(connected(args.follower))
        recorders = stack.enter_context(recording(args.record, cameras_to_record(args), leader=leader,
                                                  follower=follower))
        teleop = Teleop(leader, follower, configured(TeleopConfig(), args))
        try:
            with teleop:
                teleop.start()
                print(f"teleop: {args.follower} follows {args.leader}; Ctrl-C to stop", flush=True)
                teleop.wait()
        except MotionError as error:
            problem = failed("teleop", error)
        except KeyboardInterrupt:
            pass
    status = teleop.status
    summary = (f"after {status.elapsed_s:.1f} s, follower peak tracking error {status.peak_tracking_error:.3f} rad"
               f"{recorded(recorders)}")
    if problem:
        raise Failure(f"{problem}; {summary}")
    raise Interrupted(f"interrupted; teleop {status.state} {summary}")


@contextlib.contextmanager
def recording(folder: Path | None, cameras: dict[str, str], **arms: movrek_usb.Arm) -> Iterator[dict[str, Recorder]]:
    """A Recorder per arm, each into its own folder inside `folder` (None: no recording); the
    cameras go into the last arm's (the follower's)."""
    recorders: dict[str, Recorder] = {}
    if folder is None:
        yield recorders
        return
    try:
        folder.mkdir()
    except FileExistsError:
        raise Failure(f"{folder}: already exists (give a new folder)") from None
    except OSError as error:
        raise Failure(f"{folder}: {error.strerror}") from None
    try:
        for index, (name, arm) in enumerate(arms.items()):
            recorders[name] = Recorder(arm, folder / name, cameras=cameras if index == len(arms) - 1 else None)
            recorders[name].start()
        yield recorders
    except CameraError as error:
        raise Failure(str(error)) from None
    finally:
        stopped = [stopped_recording(recorder) for recorder in recorders.values()]
        if problems := [problem for problem in stopped if problem]:
            raise Failure("; ".join(problems))


def stopped_recording(recorder: Recorder) -> str | None:
    """Stops a recording; what went wrong (a camera that died: the folder is finished), or None."""
    try:
        recorder.stop()
    except RuntimeError as error:
        return str(error)
    return None


def cameras_to_record(args: argparse.Namespace) -> dict[str, str]:
    cameras = cameras_of(args)
    if cameras and args.record is None:
        raise Failure("--camera records into the recording: give --record DIR too")
    return cameras


def finish_recording(recorder: Recorder) -> None:
    if problem := stopped_recording(recorder):
        raise Failure(problem)


def recorded(recorders: dict[str, Recorder]) -> str:
    counts = [f"{recorder.path} {recorder.summary['records']['arm_status']} ArmStatus, "
              f"{recorder.summary['commands_written']} commands{cameras_line(recorder.summary)}"
              for recorder in recorders.values() if recorder.summary]
    return f"; recorded {', '.join(counts)}" if counts else ""


SERVO_REPORT_SECONDS = 1.0


def target_line(text: str) -> list[float] | None:
    """Six or seven finite numbers, separated by spaces or commas; None for anything else."""
    try:
        values = [float(value) for value in text.replace(",", " ").split()]
    except ValueError:
        return None
    ok = len(values) in (JOINT_COUNT, JOINT_COUNT + 1) and all(math.isfinite(v) for v in values)
    return values if ok else None


def cmd_servo(args: argparse.Namespace) -> int:
    """Each line is a target; a bad one gets a line on standard error and is ignored. Once a
    second: the target chased (clamped to the range) and the tracking error. At the end of the
    input the arm brakes to rest and holds, and the command exits 0."""
    config = configured(ServoConfig(), args)
    config.watchdog = args.watchdog
    with connected(args.device) as arm, Servo(arm, config) as servo:
        reported = time.monotonic()
        try:
            for number, line in enumerate(sys.stdin, 1):
                if not line.strip():
                    continue
                if (values := target_line(line)) is None:
                    print(f"servo: line {number}: expected {JOINT_COUNT} or {JOINT_COUNT + 1} numbers, "
                          f"not {line.strip()!r}; ignored", file=sys.stderr, flush=True)
                    continue
                try:
                    chased = servo.send(values)
                except MotionError as error:
                    print(f"servo: aborted: {error.reason}; line {number} ignored, the next target starts from "
                          "where the arm is", file=sys.stderr, flush=True)
                    continue
                if time.monotonic() - reported >= SERVO_REPORT_SECONDS:
                    reported = time.monotonic()
                    print(f"servo: target {joints(chased)} rad, tracking error {joints(servo.status.tracking_error)} "
                          "rad", flush=True)
        except KeyboardInterrupt:
            raise Interrupted(f"interrupted; the arm braked to rest and holds at {joints(arm.get_arm_status()['q'])} "
                              "rad") from None
    print(f"servo: end of input; at rest at {joints(arm.get_arm_status()['q'])} rad, peak tracking error "
          f"{servo.status.peak_tracking_error:.3f} rad")
    return 0


def cmd_freedrive(args: argparse.Namespace) -> int:
    """Runs until Ctrl-C (exit 130); the arm then holds where it was left. With --record, the
    recording (into DIR itself) plays back with `movrek replay DIR`."""
    recorders: dict[str, Recorder] = {}
    cameras_to_record(args)
    with contextlib.ExitStack() as stack:
        arm = stack.enter_context(connected(args.device))
        if args.record is not None:
            if args.record.exists():
                raise Failure(f"{args.record}: already exists (give a new folder)")
            recorders["arm"] = Recorder(arm, args.record, cameras=cameras_to_record(args))
            try:
                recorders["arm"].start()
            except CameraError as error:
                raise Failure(str(error)) from None
            stack.callback(finish_recording, recorders["arm"])
        try:
            with freedrive(arm):
                print(f"freedrive: {args.device} is limp, move it by hand; near the end of a joint's range a "
                      "spring pushes it back; Ctrl-C to hold", flush=True)
                warned: set[int] = set()
                while True:
                    edge = set(near_range_end(arm.get_arm_status()["q"]))
                    for joint in sorted(edge - warned):
                        print(f"freedrive: joint {joint} is at the end of its range: the spring pushes it back",
                              flush=True)
                    warned = edge
                    time.sleep(0.1)
        except KeyboardInterrupt:
            held = joints(arm.get_arm_status()["q"])
    raise Interrupted(f"interrupted; the arm holds at {held} rad{recorded(recorders)}")
