"""movrek move, teleop, replay, servo, freedrive: the arm moved by the motion runner, one arm copying
another, a recording played back, targets read from standard input, and the arm moved by hand. Each puts its arms in a control session with the joints in MIT mode, and
ends a session it started (the firmware then holds every joint where it is)."""

from __future__ import annotations

import argparse
import contextlib
import math
import re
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
from .common import Commands, Interrupted, positive, positive_seconds
from .recording import read_recording

REQUEST_SECONDS = 1.0  # for each answer of the set-up requests
APPROACH_SECONDS = 3.0  # replay's move to the first pose, unless given
# Replay takes one recorded position per this many seconds as a waypoint: the spline through them
# follows a hand's motion closely, while one through every status (2 ms apart) would swing with the
# jitter of a few milliseconds in the statuses' own times.
REPLAY_STEP_SECONDS = 0.05
GRIPPER_REPLAY_PERIOD = 0.02  # s between looks at the recorded gripper position


def register(commands: Commands) -> None:
    sub = commands.add("move", cmd_move, "move the joints to positions, or the tool to a pose, smoothly and within "
                       "the limits", json=False)
    target = sub.add_mutually_exclusive_group(required=True)
    target.add_argument("--to", type=positions, metavar="Q0,...,Q5", help="joint positions, rad")
    target.add_argument("--pose", type=tool_pose, metavar="X,Y,Z,ROLL,PITCH,YAW",
                        help="the tool's pose in the URDF's base frame: metres, and radians as URDF's rpy "
                        "(R = Rz(yaw)·Ry(pitch)·Rx(roll)); the joints move to the nearest joints that reach it")
    sub.add_argument("--seconds", type=positive_seconds, help="how long the move takes (not with --linear)")
    sub.add_argument("--linear", action="store_true",
                     help="with --pose: the tool along a straight line (position and orientation) at --speed")
    sub.add_argument("--speed", type=positive("a speed is a positive number of m/s"), default=0.1, metavar="M/S",
                     help="the tool's speed along a --linear line (default 0.1)")
    # A pose or positions may start with a minus: "--pose -0.2,0.1,0.3,0,3.14,0" is a value, not an option.
    sub._negative_number_matcher = re.compile(r"^-\.?\d[\d.,eE+-]*$")
    add_link_timeout(sub)
    sub = commands.add("teleop", cmd_teleop, "the follower arm copies the leader, which you move by hand, until "
                       "Ctrl-C", device=False, json=False)
    sub.add_argument("--leader", required=True, metavar="DEVICE", help="the arm you move by hand")
    sub.add_argument("--follower", required=True, metavar="DEVICE", help="the arm that copies it")
    sub.add_argument("--record", type=Path, metavar="DIR",
                     help="a new folder for two recordings, DIR/leader and DIR/follower")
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
    space = sub.add_mutually_exclusive_group()
    space.add_argument("--pose", action="store_true", help="each line is a tool pose: x y z roll pitch yaw "
                       "(metres, radians as URDF's rpy, in the base frame)")
    space.add_argument("--twist", action="store_true", help="each line is a tool twist: vx vy vz wx wy wz "
                       "(m/s, rad/s, in the base frame), applied until the next line")
    sub.add_argument("--tool-frame", action="store_true", help="with --twist: in the tool's own frame")
    add_link_timeout(sub)
    sub = commands.add("freedrive", cmd_freedrive, "make the arm limp (gravity compensated) to move it by hand, "
                       "until Ctrl-C; then it holds where it is", json=False)
    sub.add_argument("--record", type=Path, metavar="DIR", help="a new folder to record into (replay plays it back)")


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


def tool_pose(text: str) -> list[float]:
    from ..cartesian import parse_pose

    try:
        return parse_pose(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a pose is six comma-separated numbers x,y,z,roll,pitch,yaw, not {text}") \
            from None


def cmd_move(args: argparse.Namespace) -> int:
    if args.linear != (args.seconds is None):
        complaint = ("--linear moves at --speed, not in --seconds" if args.linear
                     else "the following arguments are required: --seconds")
        print(f"movrek move: error: {complaint}", file=sys.stderr)
        return 2
    if args.linear and args.pose is None:
        print("movrek move: error: --linear needs --pose", file=sys.stderr)
        return 2
    with connected(args.device) as arm, Runner(arm, configured(RunnerConfig(), args)) as runner:
        if args.pose is None:
            start = lambda: runner.move_to(args.to, args.seconds)  # noqa: E731
        else:
            start = cartesian_start(arm, runner, args)
        status = moved(arm, runner, "move", start)
        print(f"move: {status.state} in {status.elapsed_s:.2f} s, at {joints(arm.get_arm_status()['q'])} rad, "
              f"peak tracking error {status.peak_tracking_error:.3f} rad")
        if args.pose is not None:
            print(f"move: the tool at {tool_text(arm, runner.config.limits)}")
    return 0


def cartesian_start(arm: movrek_usb.Arm, runner: Runner, args: argparse.Namespace) -> Callable[[], None]:
    """What starts a move of the tool to --pose: along a line (--linear), or the joints to the IK solution."""
    from ..cartesian import Pose, load_model, plan_linear

    model = load_model(limits=runner.config.limits)
    target = Pose.from_xyz_rpy(args.pose)
    q = arm.get_arm_status()["q"]

    def start() -> None:
        if args.linear:
            times, positions, reason = plan_linear(model, q, target, args.speed)
            if reason:
                raise MotionRefused(reason, runner.status)
            runner.run(times, positions)
        else:
            solved = model.solve_ik(target, q)
            if not solved.solved:
                raise MotionRefused(f"no joints for the pose: {solved.reason}", runner.status)
            runner.move_to(solved.joints, args.seconds)

    return start


def tool_text(arm: movrek_usb.Arm, limits: Limits) -> str:
    from ..cartesian import load_model

    x, y, z, roll, pitch, yaw = load_model(limits=limits).tool_pose(arm.get_arm_status()["q"]).xyz_rpy()
    return f"{x:.4f},{y:.4f},{z:.4f} m, rpy {roll:.3f},{pitch:.3f},{yaw:.3f} rad"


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
    statuses, _ = read_recording(args.recording)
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
        recorders = stack.enter_context(recording(args.record, leader=leader, follower=follower))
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
def recording(folder: Path | None, **arms: movrek_usb.Arm) -> Iterator[dict[str, Recorder]]:
    """A Recorder per arm, each into its own folder inside `folder` (None: no recording)."""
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
        for name, arm in arms.items():
            recorders[name] = Recorder(arm, folder / name)
            recorders[name].start()
        yield recorders
    finally:
        for recorder in recorders.values():
            recorder.stop()


def recorded(recorders: dict[str, Recorder]) -> str:
    counts = [f"{recorder.path} {recorder.summary['records']['arm_status']} ArmStatus, "
              f"{recorder.summary['commands_written']} commands" for recorder in recorders.values() if recorder.summary]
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
    if args.pose or args.twist:
        return cartesian_servo(args, config)
    with connected(args.device) as arm, Servo(arm, config) as servo:
        expected = f"{JOINT_COUNT} or {JOINT_COUNT + 1} numbers"
        serve_lines(arm, servo, target_line, expected, servo.send)
    print(f"servo: end of input; at rest at {joints(arm.get_arm_status()['q'])} rad, peak tracking error "
          f"{servo.status.peak_tracking_error:.3f} rad")
    return 0


def cartesian_servo(args: argparse.Namespace, config: ServoConfig) -> int:
    """movrek servo --pose / --twist: as the joint servo, with six numbers a line for the tool."""
    from ..cartesian import CartesianServo, Pose, parse_pose

    def numbers(line: str) -> list[float] | None:
        try:
            return parse_pose(line)
        except ValueError:
            return None

    with connected(args.device) as arm, CartesianServo(arm, config=config, tool_frame=args.tool_frame) as servo:
        def send(values: list[float]) -> Any:
            return servo.send_pose(Pose.from_xyz_rpy(values)) if args.pose else servo.send_twist(values)

        serve_lines(arm, servo, numbers, "6 numbers (" + ("x y z roll pitch yaw" if args.pose else
                                                          "vx vy vz wx wy wz") + ")", send)
    print(f"servo: end of input; at rest at {joints(arm.get_arm_status()['q'])} rad, the tool at "
          f"{tool_text(arm, config.limits)}")
    return 0


def serve_lines(arm: movrek_usb.Arm, servo: Any, parse: Callable[[str], Any], expected: str,
                send: Callable[[Any], Any]) -> None:
    """Hands each line of standard input to the servo; a bad or refused line gets a line on standard
    error and is ignored."""
    reported = time.monotonic()
    try:
        for number, line in enumerate(sys.stdin, 1):
            if not line.strip():
                continue
            if (values := parse(line)) is None:
                print(f"servo: line {number}: expected {expected}, not {line.strip()!r}; ignored", file=sys.stderr,
                      flush=True)
                continue
            try:
                chased = send(values)
            except MotionError as error:
                print(f"servo: aborted: {error.reason}; line {number} ignored, the next target starts from "
                      "where the arm is", file=sys.stderr, flush=True)
                continue
            except ValueError as refused:  # a tool pose outside the workspace
                print(f"servo: line {number}: {refused}; ignored", file=sys.stderr, flush=True)
                continue
            if time.monotonic() - reported >= SERVO_REPORT_SECONDS:
                reported = time.monotonic()
                print(f"servo: target {joints(chased)} rad, tracking error {joints(servo.status.tracking_error)} "
                      "rad", flush=True)
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted; the arm braked to rest and holds at {joints(arm.get_arm_status()['q'])} "
                          "rad") from None


def cmd_freedrive(args: argparse.Namespace) -> int:
    """Runs until Ctrl-C (exit 130); the arm then holds where it was left. With --record, the
    recording (into DIR itself) plays back with `movrek replay DIR`."""
    recorders: dict[str, Recorder] = {}
    with contextlib.ExitStack() as stack:
        arm = stack.enter_context(connected(args.device))
        if args.record is not None:
            if args.record.exists():
                raise Failure(f"{args.record}: already exists (give a new folder)")
            recorders["arm"] = Recorder(arm, args.record)
            recorders["arm"].start()
            stack.callback(recorders["arm"].stop)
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
