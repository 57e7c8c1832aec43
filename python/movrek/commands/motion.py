"""movrek move, teleop, replay, servo, freedrive: the arm moved by the motion runner, one arm copying
another, a recording played back, targets read from standard input, and the arm moved by hand. Each puts its arms in a control session with the joints in MIT mode, and
ends a session it started (the firmware then holds every joint where it is)."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, NamedTuple, TypeVar

import movrek_usb
import numpy as np

from ..firmware import CONTROL_MIT, JOINT_COUNT
from ..periodic import repeated
from ..stream import command_counts
from ..motion import (
    JointLimits,
    Limits,
    MotionError,
    MotionRefused,
    MotionStatus,
    Runner,
    RunnerConfig,
    Teleop,
    TeleopConfig,
)
from ..recording import Recorder
from ..servo import Servo, ServoConfig, freedrive, near_range_end
from ..connection import Failure
from ..session import connected
from ..cameras import CameraError
from .contact import ContactLines, add_contact_options, contact_monitored, reflexed
from .common import (Commands, Interrupted, add_camera_option, cameras_line, cameras_of, positive,
                     positive_seconds)
from ..recording.reader import read_recording

APPROACH_SECONDS = 3.0  # replay's move to the first pose, unless given
# Replay takes one recorded position per this many seconds: the path between them follows a hand's
# motion closely, while velocities between positions 1-2 ms apart would swing with the jitter of
# the times they were logged at.
REPLAY_STEP_SECONDS = 0.05
GRIPPER_REPLAY_PERIOD = 0.02  # s between looks at the recorded gripper position
PROGRESS_SECONDS = 1.0  # between teleop's lines while it runs


def register(commands: Commands) -> None:
    sub = commands.add("move", cmd_move, "move the joints to positions, or the tool to a pose, smoothly and within "
                       "the limits", json=False)
    target = sub.add_mutually_exclusive_group(required=True)
    target.add_argument("--to", type=positions, metavar="Q0,...,Q5[,G]",
                        help="joint positions, rad (and a 7th, the gripper's, as servo takes it)")
    target.add_argument("--pose", type=tool_pose, metavar="X,Y,Z,ROLL,PITCH,YAW",
                        help="the tool's pose in the URDF's base frame: metres, and radians as URDF's rpy "
                        "(R = Rz(yaw)·Ry(pitch)·Rx(roll)); the joints move to the nearest joints that reach it")
    sub.add_argument("--seconds", type=positive_seconds, help="how long the move takes (not with --linear)")
    sub.add_argument("--linear", action="store_true",
                     help="with --pose: the tool along a straight line (position and orientation) at --speed")
    sub.add_argument("--speed", type=positive("a speed is a positive number of m/s"), default=0.1, metavar="M/S",
                     help="the tool's speed along a --linear line (default 0.1)")
    add_link_timeout(sub)
    add_observers(sub)
    add_contact_options(sub)
    sub = commands.add("teleop", cmd_teleop, "the follower arm copies the leader, which you move by hand, until "
                       "Ctrl-C", device=False, json=False)
    sub.add_argument("--leader", required=True, metavar="DEVICE", help="the arm you move by hand")
    sub.add_argument("--follower", required=True, metavar="DEVICE", help="the arm that copies it")
    sub.add_argument("--record", type=Path, metavar="DIR",
                     help="a new folder for two recordings, DIR/leader and DIR/follower")
    add_camera_option(sub, "the follower's recording (with --record)")
    add_link_timeout(sub)
    add_observers(sub, record=False, viewed="the follower")
    add_contact_options(sub)
    sub = commands.add("replay", cmd_replay, "move to a recording's first pose, then play it back at its own times "
                       "(the set-points where it has them, else the measured positions)", json=False)
    sub.add_argument("recording", metavar="RECORDING", type=Path, help="a recording folder")
    sub.add_argument("--approach", type=positive_seconds, default=APPROACH_SECONDS, metavar="SECONDS",
                     help=f"how long the move to the first pose takes (default {APPROACH_SECONDS:g})")
    sub.add_argument("--scale-time", type=time_scale, default=1.0, metavar="FACTOR",
                     help="play the recording FACTOR times slower (default 1), or auto: slow only the stretches "
                     "too fast for the limits, just enough (a hand may have moved the arm faster than they allow)")
    add_link_timeout(sub)
    add_observers(sub)
    add_contact_options(sub)
    sub = commands.add("servo", cmd_servo, "move the joints to the targets read from standard input, one a line "
                       "(6 numbers, or 7 with the gripper), smoothly and within the limits", json=False)
    default_watchdog = ServoConfig().watchdog
    sub.add_argument("--watchdog", type=positive_seconds, default=default_watchdog, metavar="SECONDS",
                     help=f"brake to rest and hold after this long without a new target (default {default_watchdog:g}): "
                     "send targets faster than that")
    sub.add_argument("--hold-last", action="store_true",
                     help="keep chasing the last target however long the next one takes (until the end of input)")
    space = sub.add_mutually_exclusive_group()
    space.add_argument("--pose", action="store_true", help="each line is a tool pose: x y z roll pitch yaw "
                       "(metres, radians as URDF's rpy, in the base frame)")
    space.add_argument("--twist", action="store_true", help="each line is a tool twist: vx vy vz wx wy wz "
                       "(m/s, rad/s, in the base frame), applied until the next line")
    sub.add_argument("--tool-frame", action="store_true", help="with --twist: in the tool's own frame")
    add_link_timeout(sub)
    add_observers(sub)
    add_contact_options(sub)
    sub = commands.add("freedrive", cmd_freedrive, "make the arm limp (gravity compensated) to move it by hand, "
                       "until Ctrl-C; then it holds where it is", json=False)
    add_observers(sub, cameras="the recording (with --record)")
    add_contact_options(sub, reflex=False)


VIEW_PORT = 8765  # Foxglove's


def add_observers(sub: argparse.ArgumentParser, record: bool = True, viewed: str = "the arm",
                  cameras: str | None = None) -> None:
    """--record DIR and --view [PORT]: the port has one client, so a motion is recorded and viewed
    from the process that moves the arm. `cameras`: what --camera records into, when it has it."""
    if record:
        sub.add_argument("--record", type=Path, metavar="DIR",
                         help="a new folder to record the motion into (replay plays it back)")
    if cameras is not None:
        add_camera_option(sub, cameras)
    sub.add_argument("--view", type=int, nargs="?", const=VIEW_PORT, metavar="PORT",
                     help=f"serve {viewed} live to Foxglove, measured and commanded, on ws://127.0.0.1:PORT "
                     f"(default {VIEW_PORT}; 0 takes a free port)")


@contextlib.contextmanager
def observed(args: argparse.Namespace, arm: movrek_usb.Arm, motion: Any = None,
             record: bool = True) -> Iterator[dict[str, Recorder]]:
    """The Recorder (--record, into DIR itself) and the live view (--view) of one arm while the
    block runs; the recorders, for the summary."""
    recorders: dict[str, Recorder] = {}
    with contextlib.ExitStack() as stack:
        if record and args.record is not None:
            if args.record.exists():
                raise Failure(f"{args.record}: already exists (give a new folder)")
            cameras = cameras_to_record(args) if "camera" in vars(args) else {}
            recorders["arm"] = Recorder(arm, args.record, cameras=cameras)
            try:
                recorders["arm"].start()
            except CameraError as error:
                raise Failure(str(error)) from None
            stack.callback(finish_recording, recorders["arm"])
        if args.view is not None:
            from ..view import LiveView

            try:
                view = LiveView(arm, port=args.view, motion=motion)
            except RuntimeError as error:
                raise Failure(str(error)) from None
            stack.callback(view.close)
            print(f"{args.command}: serving ws://127.0.0.1:{view.port} (Foxglove: open connection)", flush=True)
        yield recorders


def add_link_timeout(sub: argparse.ArgumentParser) -> None:
    default = Limits().link_timeout.total_seconds()
    sub.add_argument("--link-timeout", type=positive_seconds, default=default, metavar="SECONDS",
                     help=f"end the motion in a hold when an arm sends no status for this long (default {default:g})")


Config = TypeVar("Config", RunnerConfig, TeleopConfig, ServoConfig)


def with_link_timeout(config: Config, args: argparse.Namespace) -> Config:
    config.limits.link_timeout = args.link_timeout
    return config


def configured(config: Config, args: argparse.Namespace) -> Config:
    """The motion config of a command with --link-timeout and the contact options."""
    return reflexed(with_link_timeout(config, args), args)


def positions(text: str) -> list[float]:
    try:
        return [float(value) for value in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"positions are comma-separated numbers, not {text}") from None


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


def gripper_refusal(target: float, start: float, seconds: float, limits: Any) -> str | None:
    """Why the gripper cannot go from `start` to `target` in `seconds` at an even speed, or None."""
    if not limits.min_position <= target <= limits.max_position:
        return f"gripper target {target:.2f} rad is outside {limits.min_position:.2f}..{limits.max_position:.2f}"
    if (speed := abs(target - start) / seconds) > limits.max_velocity:
        return f"gripper velocity {speed:.2f} rad/s exceeds {limits.max_velocity:.2f}"
    return None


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
    target, gripper = (args.to[:JOINT_COUNT], args.to[JOINT_COUNT:]) if args.to is not None else (None, [])
    if args.to is not None and len(args.to) not in (JOINT_COUNT, JOINT_COUNT + 1):
        raise Failure(f"move refused: target has {len(args.to)} values, expected {JOINT_COUNT} "
                      f"({JOINT_COUNT + 1} with the gripper)")
    config = configured(RunnerConfig(), args)
    with connected(args.device) as arm, contact_monitored(args, arm, "move"), Runner(arm, config) as runner, \
            contextlib.ExitStack() as stack:
        gripper_start = arm.get_gripper_status()["q"]
        if gripper and (refused := gripper_refusal(gripper[0], gripper_start, args.seconds, config.limits.gripper)):
            raise Failure(f"move refused: {refused}")
        recorders = stack.enter_context(observed(args, arm, runner))
        move_tool = None if args.pose is None else cartesian_start(arm, runner, args)

        def start() -> None:
            if move_tool is not None:
                return move_tool()
            runner.move_to(target, args.seconds)
            if gripper:  # at an even speed over the same time, as replay plays a recorded gripper
                stack.enter_context(gripper_replayed(arm, np.array([0.0, args.seconds]),
                                                     np.array([gripper_start, gripper[0]])))

        status = moved(arm, runner, "move", start)
        tool = None if args.pose is None else tool_text(arm, config.limits)
    print(f"move: {status.state} in {status.elapsed_s:.2f} s, at {joints(arm.get_arm_status()['q'])} rad, "
          f"peak tracking error {status.peak_tracking_error:.3f} rad{recorded(recorders)}")
    if tool is not None:
        print(f"move: the tool at {tool}")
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


# A recorded path may run this much faster than the limits: an arm's measured velocity runs some
# 10 % above its set-points' (docs/motion.md), and the host's times of set-points jitter a little,
# so a recording the arm made within its limits is played at its own speed.
RECORDED_VELOCITY_MARGIN = 1.1
REPLAY_TARGET_PERIOD = 0.01  # s between the recorded positions handed to the servo
REPLAY_PROGRESS_SECONDS = 5.0  # a progress line this often, in a replay longer than twice this
GRIPPER_ARRIVAL = 0.02  # rad: the gripper is at the first position, and the replay begins; the arm at its last
ARM_AT_REST = 0.02  # rad/s
ARM_SETTLING_SECONDS = 1.0  # the most the end waits for the arm to settle on the last position


class RecordedPath(NamedTuple):
    times: np.ndarray  # s from the first position, one every REPLAY_STEP_SECONDS or so
    joints: np.ndarray  # (n, 6) rad
    gripper: np.ndarray  # (n,) rad


def recorded_path(statuses: list, commands: list) -> RecordedPath:
    """What the arm was told where the recording has it (MIT set-points that hold every joint: a
    runner's, a servo's, teleoperation's follower's), which its limits bound; else its measured
    positions (a hand moved it: a limp leader, freedrive). The gripper: as measured."""
    held = [(t, c) for t, c in commands
            if "enabled_mask" not in c and c["control_mode"] & 0x03 == CONTROL_MIT and min(c["kp"][:JOINT_COUNT]) > 0]
    status_ns = np.array([t for t, _ in statuses], dtype=np.float64)
    measured_gripper = np.array([s["gripper"]["q"] for _, s in statuses], dtype=np.float64)
    if len(held) >= 2:
        times = np.array([t for t, _ in held], dtype=np.float64)
        joints_at = np.array([c["q"][:JOINT_COUNT] for _, c in held], dtype=np.float64)
        gripper = np.interp(times, status_ns, measured_gripper)
        times = (times - times[0]) / 1e9
    else:  # the firmware's own clock: steadier than the host's
        times = np.array([status["timestamp_us"] for _, status in statuses], dtype=np.float64)
        times = (times - times[0]) / 1e6
        joints_at = np.array([status["q"] for _, status in statuses], dtype=np.float64)
        gripper = measured_gripper
    picked = np.unique(np.append(np.searchsorted(times, np.arange(0, times[-1], REPLAY_STEP_SECONDS)), len(times) - 1))
    return RecordedPath(times[picked], joints_at[picked], gripper[picked])


def _columns(path: RecordedPath, limits: Limits) -> list[tuple[str, np.ndarray, Any]]:
    """(name, positions, limits) of the six joints, then the gripper's."""
    joints = [(f"joint {j}", path.joints[:, j],
               JointLimits(limits.min_position[j], limits.max_position[j], limits.max_velocity[j],
                           limits.max_acceleration[j])) for j in range(JOINT_COUNT)]
    return [*joints, ("gripper", path.gripper, limits.gripper)]


def replay_refusal(path: RecordedPath, limits: Limits) -> str:
    """Why the path cannot be played, or "": a value that is not a number, a position outside the
    range, or a velocity (between positions REPLAY_STEP_SECONDS apart) beyond the limit by more than
    RECORDED_VELOCITY_MARGIN. Accelerations are the servo's to keep: it follows within them."""
    slopes_at = path.times[1:]
    for name, q, limit in _columns(path, limits):
        if not np.all(np.isfinite(q)):
            return f"{name} position is not a finite number at t={path.times[np.argmin(np.isfinite(q))]:.2f} s"
        outside = np.flatnonzero((q < limit.min_position) | (q > limit.max_position))
        if outside.size:
            k = outside[0]
            return (f"{name} position {q[k]:.2f} rad at t={path.times[k]:.2f} s is outside its range "
                    f"{limit.min_position:.2f}..{limit.max_position:.2f}: trim from t={path.times[k]:.2f} s")
    for name, q, limit in _columns(path, limits):
        slopes = np.diff(q) / np.diff(path.times)
        too_fast = np.flatnonzero(np.abs(slopes) > limit.max_velocity * RECORDED_VELOCITY_MARGIN)
        if too_fast.size:
            k = too_fast[np.argmax(np.abs(slopes[too_fast]))]
            return (f"{name} velocity {slopes[k]:.2f} rad/s at t={slopes_at[k]:.2f} s exceeds {limit.max_velocity:.2f} "
                    f"by more than {round((RECORDED_VELOCITY_MARGIN - 1) * 100)} %")
    return ""


def slowed_where_needed(path: RecordedPath, limits: Limits) -> RecordedPath:
    """The path with each stretch between two positions slowed just enough to bring its velocities
    within the limits (and their margin); the stretches already within them keep their times."""
    factors = np.ones(len(path.times) - 1)
    for _, q, limit in _columns(path, limits):
        slopes = np.abs(np.diff(q) / np.diff(path.times))
        factors = np.maximum(factors, slopes / (limit.max_velocity * RECORDED_VELOCITY_MARGIN) * 1.001)
    times = np.append(0.0, np.cumsum(np.diff(path.times) * factors))
    return path._replace(times=times)


def play(arm: movrek_usb.Arm, servo: Servo, path: RecordedPath, approach: float) -> MotionStatus:
    """The gripper to its first position (the joints stand at theirs), then the recorded positions
    at their times, each with the velocity it moves on at; at the end the servo comes to rest on the
    last. A progress line every REPLAY_PROGRESS_SECONDS of a long replay."""
    standing = np.zeros(JOINT_COUNT)
    until = time.monotonic() + approach
    servo.send(path.joints[0], gripper=float(path.gripper[0]), velocities=standing)
    while abs(arm.get_gripper_status()["q"] - path.gripper[0]) > GRIPPER_ARRIVAL and time.monotonic() < until:
        time.sleep(REPLAY_TARGET_PERIOD)
        servo.send(path.joints[0], gripper=float(path.gripper[0]), velocities=standing)
    duration = float(path.times[-1])
    long = duration >= 2 * REPLAY_PROGRESS_SECONDS
    start, shown = time.monotonic(), 0.0
    while (t := time.monotonic() - start) < duration:
        k = min(int(np.searchsorted(path.times, t, side="right")) - 1, len(path.times) - 2)
        span = path.times[k + 1] - path.times[k]
        share = (t - path.times[k]) / span
        joints_now = path.joints[k] + share * (path.joints[k + 1] - path.joints[k])
        gripper_now = path.gripper[k] + share * (path.gripper[k + 1] - path.gripper[k])
        servo.send(joints_now, gripper=float(gripper_now), velocities=(path.joints[k + 1] - path.joints[k]) / span)
        if long and t - shown >= REPLAY_PROGRESS_SECONDS:
            shown = t
            print(f"replay: {t:.0f} of {duration:.0f} s", flush=True)
        time.sleep(REPLAY_TARGET_PERIOD)
    servo.send(path.joints[-1], gripper=float(path.gripper[-1]), velocities=standing)
    status = servo.wait()  # the watchdog: on to the last position, the set-point at rest there
    settled_by = time.monotonic() + ARM_SETTLING_SECONDS  # and the arm, which lags it a little
    while time.monotonic() < settled_by:
        measured = arm.get_arm_status()
        if np.abs(measured["dq"]).max() < ARM_AT_REST and np.abs(measured["q"] - path.joints[-1]).max() < GRIPPER_ARRIVAL:
            break
        time.sleep(REPLAY_TARGET_PERIOD)
    return status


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
    """Checks the whole recording (slowed by --scale-time) before anything moves; the runner moves
    the joints to the first pose, then a servo plays the recording within the limits."""
    statuses, commands, _, _ = read_recording(args.recording, "replay", whole=True)
    if not statuses:
        raise Failure(f"{args.recording}: no ArmStatus messages to replay")
    limits = Limits()
    path = recorded_path(statuses, commands)
    recorded_seconds = float(path.times[-1])
    if args.scale_time == "auto":
        path = slowed_where_needed(path, limits)
    else:
        path = path._replace(times=path.times * args.scale_time)
    scale = float(path.times[-1]) / recorded_seconds if recorded_seconds > 0 else 1.0
    slowed = f", slowed {scale:.2f} times" if scale > 1.005 else ""
    if reason := replay_refusal(path, limits):
        raise Failure(f"replay refused: {args.recording}{f' (slowed {scale:.2f} times)' if slowed else ''}: {reason}")
    with connected(args.device) as arm, contact_monitored(args, arm, "replay"), observed(args, arm) as recorders:
        status = replayed(arm, path, args, "replay")
    print(f"replay: done: {len(path.times)} of {len(statuses)} recorded positions over {path.times[-1]:.2f} s"
          f"{slowed}, peak tracking error {status.peak_tracking_error:.3f} rad{recorded(recorders)}")
    return 0


def replayed(arm: movrek_usb.Arm, path: RecordedPath, args: argparse.Namespace, what: str) -> MotionStatus:
    """The runner moves the joints to the path's first pose in --approach seconds, then a servo
    plays the path; one line when either is refused, aborted or interrupted."""
    with Runner(arm, configured(RunnerConfig(), args)) as runner:
        moved(arm, runner, f"{what}'s move to the first pose", lambda: runner.move_to(path.joints[0], args.approach))
    try:
        with Servo(arm, configured(ServoConfig(), args)) as servo:
            return play(arm, servo, path, args.approach)
    except MotionError as error:
        raise failed(what, error) from None
    except KeyboardInterrupt:
        raise Interrupted(f"interrupted; the arm braked to rest and holds at {joints(arm.get_arm_status()['q'])} "
                          "rad") from None


def cmd_teleop(args: argparse.Namespace) -> int:
    """Runs until Ctrl-C (exit 130) or until teleoperation is refused or aborted (exit 1); either
    way the follower brakes to rest or holds, and the recordings are finished."""
    if os.path.realpath(args.leader) == os.path.realpath(args.follower):
        raise Failure(f"leader and follower are the same device ({args.leader})")
    problem = None
    with contextlib.ExitStack() as stack:
        leader = stack.enter_context(connected(args.leader))
        follower = stack.enter_context(connected(args.follower))
        stack.enter_context(contact_monitored(args, follower, "teleop"))
        recorders = stack.enter_context(recording(args.record, cameras_to_record(args), leader=leader,
                                                  follower=follower))
        teleop = Teleop(leader, follower, configured(TeleopConfig(), args))
        stack.enter_context(observed(args, follower, teleop, record=False))
        try:
            with teleop:
                teleop.start()
                print(f"teleop: {args.follower} follows {args.leader}; Ctrl-C to stop", flush=True)
                written, since = command_counts(follower)["written"], time.monotonic()
                while (status := teleop.wait(PROGRESS_SECONDS)).state == "running":
                    now_written, now = command_counts(follower)["written"], time.monotonic()
                    print(f"teleop: {(now_written - written) / (now - since):.0f} commands/s to the follower, "
                          f"tracking error {np.max(np.abs(status.tracking_error)):.3f} rad "
                          f"(peak {status.peak_tracking_error:.3f})", flush=True)
                    written, since = now_written, now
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
SERVO_LOOK_SECONDS = 0.05  # between looks at whether the servo's watchdog has braked


def target_line(text: str) -> list[float] | None:
    """Six or seven finite numbers, separated by spaces or commas; None for anything else."""
    try:
        values = [float(value) for value in text.replace(",", " ").split()]
    except ValueError:
        return None
    ok = len(values) in (JOINT_COUNT, JOINT_COUNT + 1) and all(math.isfinite(v) for v in values)
    return values if ok else None


@contextlib.contextmanager
def watchdog_told(servo: Servo, arm: movrek_usb.Arm, watchdog: float) -> Iterator[None]:
    """A line when the servo's watchdog has braked the arm to rest (targets came too slowly, or
    stopped), once each time."""
    braked = False

    def look() -> None:
        nonlocal braked
        now_braked = servo.status.state == "braked"
        if now_braked and not braked:
            print(f"servo: no new target for {watchdog:g} s (--watchdog): braked to rest, holding at "
                  f"{joints(arm.get_arm_status()['q'])} rad; the next target resumes (--hold-last keeps "
                  "chasing the last one)", flush=True)
        braked = now_braked

    with repeated(look, SERVO_LOOK_SECONDS, "movrek-servo-watchdog"):
        yield


class LastTarget:
    """With --hold-last: the last target, handed to the servo again whenever no new one came for
    half the watchdog time, so that the servo keeps chasing it (a target that stands)."""

    def __init__(self, send: Callable[[list[float]], Any], watchdog: float) -> None:
        self.send_target, self.every = send, watchdog / 2
        self.lock = threading.Lock()
        self.values: list[float] | None = None
        self.sent_at = 0.0

    def send(self, values: list[float]) -> Any:
        with self.lock:
            previous = self.values
            self.values, self.sent_at = values, time.monotonic()
            try:
                return self.send_target(values)
            except ValueError:  # a tool pose outside the workspace: the previous target stands
                self.values = previous
                raise

    def again(self) -> None:
        with self.lock:
            if self.values is None or time.monotonic() - self.sent_at < self.every:
                return
            self.sent_at = time.monotonic()
            try:
                self.send_target(self.values)
            except MotionError as error:  # the next line starts again, as it would without --hold-last
                self.values = None
                print(f"servo: aborted: {error.reason}; the last target dropped, the next line starts from where "
                      "the arm is", file=sys.stderr, flush=True)


def cmd_servo(args: argparse.Namespace) -> int:
    """Each line is a target; a bad one gets a line on standard error and is ignored. Once a
    second: the target chased (clamped to the range) and the tracking error; a line when the
    watchdog brakes. At the end of the input the arm brakes to rest and holds, and the command
    exits 0."""
    config = configured(ServoConfig(), args)
    config.watchdog = args.watchdog
    cartesian = args.pose or args.twist
    with contextlib.ExitStack() as stack:
        arm = stack.enter_context(connected(args.device))
        stack.enter_context(contact_monitored(args, arm, "servo"))
        if cartesian:
            servo, parse, expected, send = cartesian_servo(stack, arm, args, config)
        else:
            servo = stack.enter_context(Servo(arm, config))
            parse, expected, send = target_line, f"{JOINT_COUNT} or {JOINT_COUNT + 1} numbers", servo.send
        recorders = stack.enter_context(observed(args, arm, servo))
        last = LastTarget(send, args.watchdog)
        if args.hold_last:
            stack.enter_context(repeated(last.again, args.watchdog / 4, "movrek-servo-hold-last"))
        else:
            stack.enter_context(watchdog_told(servo, arm, args.watchdog))
        serve_lines(arm, servo, parse, expected, last.send)
    if cartesian:
        print(f"servo: end of input; at rest at {joints(arm.get_arm_status()['q'])} rad, the tool at "
              f"{tool_text(arm, config.limits)}{recorded(recorders)}")
        return 0
    print(f"servo: end of input; at rest at {joints(arm.get_arm_status()['q'])} rad, peak tracking error "
          f"{servo.status.peak_tracking_error:.3f} rad{recorded(recorders)}")
    return 0


def cartesian_servo(stack: contextlib.ExitStack, arm: movrek_usb.Arm, args: argparse.Namespace,
                    config: ServoConfig) -> tuple[Any, Callable[[str], Any], str, Callable[[list[float]], Any]]:
    """movrek servo --pose / --twist: as the joint servo, with six numbers a line for the tool. The
    servo (entered on `stack`), how a line reads, what it should hold, and what sends it."""
    from ..cartesian import CartesianServo, Pose, parse_pose

    def numbers(line: str) -> list[float] | None:
        try:
            return parse_pose(line)
        except ValueError:
            return None

    servo = stack.enter_context(CartesianServo(arm, config=config, tool_frame=args.tool_frame))

    def send(values: list[float]) -> Any:
        return servo.send_pose(Pose.from_xyz_rpy(values)) if args.pose else servo.send_twist(values)

    expected = "6 numbers (" + ("x y z roll pitch yaw" if args.pose else "vx vy vz wx wy wz") + ")"
    return servo, numbers, expected, send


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
    cameras_to_record(args)  # --camera without --record: said before the arm is touched
    with contextlib.ExitStack() as stack:
        arm = stack.enter_context(connected(args.device))
        contacts = ContactLines(stack.enter_context(contact_monitored(args, arm, "freedrive")))
        recorders = stack.enter_context(observed(args, arm))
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
                    contacts.look("freedrive")
                    time.sleep(0.1)
        except KeyboardInterrupt:
            held = joints(arm.get_arm_status()["q"])
    raise Interrupted(f"interrupted; the arm holds at {held} rad{recorded(recorders)}")
