"""Identifying the arm's friction, and checking the URDF's gravity, on the arm itself.

    model = movrek.load_model()
    sweep = identify.plan_sweep(identify.SweepOptions(joints=(0, 1)), model.limits)
    result = identify.identify(arm, model, sweep)       # moves the arm: see sweep.describe()
    identify.write_friction(model, result.fits, movrek.cartesian.friction_override_file(model.urdf_path))

Each joint in turn, the others held at the start pose, is swept back and forth across
start ± travel at a few constant speeds (a trapezoid: accelerate, cruise, brake), by the motion
runner. A momentum observer without friction runs over every status of the sweep (the model's
mass matrix, Coriolis terms and gravity; no acceleration needed): with nothing touching the arm
its estimate is minus the joint's friction torque. Viscous and Coulomb friction are fitted to the
samples at cruising speed by least squares. Then the arm rests at a few static poses, where the
motor torques should be the URDF's gravity torques: the worst difference per joint is reported
(within a joint's Coulomb friction the two cannot be told apart, since friction holds at rest).

The fitted figures go into a companion file of the identified URDF's own (friction_override_file),
which movrek.load_model and the C++ model loader read in place of the shipped one unless a
companion file is given explicitly.
"""

from __future__ import annotations

import math
import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np
import numpy.typing as npt

from .firmware import JOINT_COUNT
from .motion import Limits, Runner, RunnerConfig
from .stream import ARM_STATUS, KINDS, TelemetryReader

if TYPE_CHECKING:  # the model loads Pinocchio: only where a sweep runs (not for `movrek --help`)
    from ._model import FrictionFit, Model

__all__ = [
    "GravityCheck", "IdentifyResult", "Sweep", "SweepOptions", "identify", "plan_sweep", "write_friction",
]

# Clear of the table whichever joint sweeps: the forearm raised, the wrist bent a little.
DEFAULT_START = (0.0, 0.3, 0.6, 0.0, 0.4, 0.0)
DEFAULT_SPEEDS = (0.3, 0.6, 0.9)  # rad/s
DEFAULT_TRAVEL = 0.5  # rad each side of the start
DEFAULT_ACCELERATION = 2.0  # rad/s², from and to rest at each end of a pass
DEFAULT_MAX_SPEED = 1.0  # rad/s: no speed asked may be above it
STEP_SECONDS = 0.01  # between the waypoints of a pass
ALREADY_THERE = 0.02  # rad: a pass starts from the measured position within this, without a move first
APPROACH_SPEED = 0.5  # rad/s on average, the moves to a joint's first pass and to the static poses
APPROACH_MIN_SECONDS = 1.0
SETTLE_SECONDS = 0.5  # at a static pose before its torques are taken
STATIC_SECONDS = 0.5  # of statuses averaged at a static pose
# Samples below this fraction of a pass's speed (accelerating, braking) are left out of the fit.
CRUISE_FRACTION = 0.9
# The static poses: the start, then joints 1, 2 and 4 moved by this fraction of the travel.
GRAVITY_OFFSETS = ((0, 0.0), (1, 1.0), (1, -1.0), (2, 1.0), (2, -1.0), (4, 1.0))


@dataclass(frozen=True)
class SweepOptions:
    joints: Sequence[int] = tuple(range(JOINT_COUNT))
    speeds: Sequence[float] = DEFAULT_SPEEDS
    travel: float = DEFAULT_TRAVEL
    start: Sequence[float] = DEFAULT_START
    acceleration: float = DEFAULT_ACCELERATION
    max_speed: float = DEFAULT_MAX_SPEED
    gravity_check: bool = True


@dataclass(frozen=True)
class Pass:
    joint: int
    speed: float  # rad/s, signed: the direction
    times: npt.NDArray[np.float64]
    positions: npt.NDArray[np.float64]  # (n, 6)
    velocities: npt.NDArray[np.float64]  # (n, 6)


@dataclass(frozen=True)
class Sweep:
    """What identification will do, checked against the limits: the passes, the static poses."""

    options: SweepOptions
    passes: list[Pass]
    static_poses: list[npt.NDArray[np.float64]]

    def seconds(self) -> float:
        """How long it moves, roughly: the passes, the moves between them, the static poses."""
        seconds, at = 0.0, np.array(self.options.start, dtype=float)
        for p in self.passes:
            seconds += _approach_seconds(at, p.positions[0]) + p.times[-1]
            at = p.positions[-1]
        for pose in self.static_poses:
            seconds += _approach_seconds(at, pose) + SETTLE_SECONDS + STATIC_SECONDS
            at = pose
        return seconds

    def describe(self) -> list[str]:
        o = self.options
        lines = [f"from the start pose {', '.join(f'{q:.2f}' for q in o.start)} rad, each of joints "
                 f"{', '.join(str(j) for j in o.joints)} in turn, the others held:"]
        for joint in o.joints:
            low, high = o.start[joint] - o.travel, o.start[joint] + o.travel
            lines.append(f"  joint {joint}: {low:.2f} .. {high:.2f} rad and back at "
                         f"{', '.join(f'{s:g}' for s in o.speeds)} rad/s ({o.acceleration:g} rad/s² at the ends)")
        if self.static_poses:
            lines.append(f"then {len(self.static_poses)} static poses for the gravity check")
        lines.append(f"about {self.seconds():.0f} s of motion")
        return lines


def _approach_seconds(start: npt.ArrayLike, end: npt.ArrayLike) -> float:
    return max(APPROACH_MIN_SECONDS, float(np.max(np.abs(np.subtract(end, start)))) / APPROACH_SPEED)


def _approach(runner: Runner, arm: Any, target: npt.NDArray[np.float64], statuses: _Statuses) -> None:
    """To `target` and at rest there; no move where the arm is already (a pass ends where the next starts)."""
    q = np.asarray(arm.get_arm_status()["q"], dtype=float)
    if np.max(np.abs(target - q)) > ALREADY_THERE:
        runner.move_to(target, _approach_seconds(q, target))
        _wait(runner, statuses)


def _trapezoid(start: float, end: float, speed: float, acceleration: float) -> tuple[np.ndarray, np.ndarray,
                                                                                      np.ndarray]:
    """Times, positions and velocities from rest at `start` to rest at `end`, cruising at `speed`."""
    distance = abs(end - start)
    direction = math.copysign(1.0, end - start)
    ramp = speed / acceleration
    cruise = (distance - speed * ramp) / speed
    total = 2 * ramp + cruise
    times = np.unique(np.concatenate([np.arange(0.0, total, STEP_SECONDS), [ramp, ramp + cruise, total]]))
    accelerating, braking = times < ramp, times > ramp + cruise
    left = total - times
    travelled = np.where(accelerating, 0.5 * acceleration * times ** 2,
                         np.where(braking, distance - 0.5 * acceleration * left ** 2, speed * (times - 0.5 * ramp)))
    velocity = np.where(accelerating, acceleration * times, np.where(braking, acceleration * left, speed))
    return times, start + direction * travelled, direction * velocity


def plan_sweep(options: SweepOptions, limits: Limits) -> Sweep:
    """The sweep, or ValueError saying why it cannot be run within `limits` (the runner's) and the
    options' bounds. Nothing moves."""
    o = options
    if len(o.start) != JOINT_COUNT or not all(math.isfinite(q) for q in o.start):
        raise ValueError(f"the start pose must be {JOINT_COUNT} numbers")
    if not o.joints or len(set(o.joints)) != len(o.joints) or not all(0 <= j < JOINT_COUNT for j in o.joints):
        raise ValueError(f"joints must be distinct, each 0..{JOINT_COUNT - 1}")
    if not (math.isfinite(o.max_speed) and o.max_speed > 0):
        raise ValueError(f"the speed bound {o.max_speed} rad/s is not a positive number")
    if len(set(o.speeds)) < 2:
        raise ValueError("at least two different speeds are needed to tell viscous from Coulomb friction")
    for speed in o.speeds:
        if not (math.isfinite(speed) and 0 < speed <= o.max_speed):
            raise ValueError(f"speed {speed} rad/s is not within 0 .. {o.max_speed:g} rad/s")
    if not (math.isfinite(o.travel) and o.travel > 0):
        raise ValueError(f"travel {o.travel} rad is not a positive number")
    if not (math.isfinite(o.acceleration) and o.acceleration > 0):
        raise ValueError(f"acceleration {o.acceleration} rad/s² is not a positive number")
    fastest = max(o.speeds)
    if fastest * fastest / o.acceleration > 2 * o.travel:
        raise ValueError(f"{fastest:g} rad/s is not reached over {2 * o.travel:g} rad at {o.acceleration:g} rad/s²: "
                         "travel further or accelerate harder")
    start = np.array(o.start, dtype=float)
    for joint, q in enumerate(start):
        within(limits, joint, q, "the start pose")
    for joint in o.joints:
        within(limits, joint, start[joint] - o.travel, "the sweep")
        within(limits, joint, start[joint] + o.travel, "the sweep")
        if fastest > limits.max_velocity[joint]:
            raise ValueError(f"joint {joint}: speed {fastest:g} rad/s exceeds its limit {limits.max_velocity[joint]:g}")
        if o.acceleration > limits.max_acceleration[joint]:
            raise ValueError(f"joint {joint}: acceleration {o.acceleration:g} rad/s² exceeds its limit "
                             f"{limits.max_acceleration[joint]:g}")
    passes = []
    for joint in o.joints:
        low, high = start[joint] - o.travel, start[joint] + o.travel
        for speed in o.speeds:
            for begin, end in ((low, high), (high, low)):
                times, path, velocity = _trapezoid(begin, end, speed, o.acceleration)
                positions = np.tile(start, (len(times), 1))
                velocities = np.zeros_like(positions)
                positions[:, joint], velocities[:, joint] = path, velocity
                passes.append(Pass(joint, math.copysign(speed, end - begin), times, positions, velocities))
    static = []
    if o.gravity_check:
        for joint, fraction in GRAVITY_OFFSETS:
            pose = start.copy()
            pose[joint] += fraction * o.travel
            within(limits, joint, pose[joint], "a static pose")
            static.append(pose)
    return Sweep(o, passes, static)


def within(limits: Limits, joint: int, q: float, what: str) -> None:
    low, high = limits.min_position[joint], limits.max_position[joint]
    if not low <= q <= high:
        raise ValueError(f"{what} leaves joint {joint}'s range: {q:.2f} rad is outside {low:.2f} .. {high:.2f}")


@dataclass
class GravityCheck:
    """The motor torques at rest against the URDF's gravity torques, per joint (N·m)."""

    poses: list[npt.NDArray[np.float64]] = field(default_factory=list)
    differences: list[npt.NDArray[np.float64]] = field(default_factory=list)  # measured − model, per pose

    def worst(self) -> npt.NDArray[np.float64]:
        return np.max(np.abs(np.array(self.differences)), axis=0) if self.differences else np.zeros(JOINT_COUNT)


@dataclass
class IdentifyResult:
    fits: dict[int, FrictionFit]
    gravity: GravityCheck
    samples: dict[int, tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]  # velocity, friction per joint


class _Statuses:
    """Every ArmStatus from here on, read while a motion runs."""

    def __init__(self, arm: Any) -> None:
        self._reader = TelemetryReader(arm)
        self._rows: list[npt.NDArray[np.void]] = []

    def take(self) -> None:
        batch = self._reader.read(timeout=0.0)
        if len(batch):
            self._rows.append(batch.of(ARM_STATUS))

    def rows(self) -> npt.NDArray[np.void]:
        self.take()
        rows = np.concatenate(self._rows) if self._rows else np.zeros(0, dtype=KINDS[ARM_STATUS][1])
        self._rows = []
        return rows


def _wait(runner: Runner, statuses: _Statuses) -> None:
    """Until the motion ends, reading statuses meanwhile; MotionAborted when it ended in a hold."""
    while runner.wait(0.02).state in ("running", "stopping"):
        statuses.take()
    statuses.take()


def _hold(seconds: float, statuses: _Statuses) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.02)
        statuses.take()


def identify(arm: Any, model: Model, sweep: Sweep, config: RunnerConfig | None = None,
             progress: Any = None) -> IdentifyResult:
    """Runs the sweep on `arm` (in a control session, its joints in MIT mode) and fits each joint's
    friction; MotionRefused or MotionAborted when the runner ends it. `progress(line)` hears each
    step."""
    from ._model import fit_friction

    say = progress or (lambda line: None)
    runner_config = config or RunnerConfig()
    samples: dict[int, list[tuple[np.ndarray, np.ndarray]]] = {j: [] for j in sweep.options.joints}
    with Runner(arm, runner_config) as runner:
        statuses = _Statuses(arm)
        for p in sweep.passes:
            _approach(runner, arm, p.positions[0], statuses)
            statuses.rows()
            say(f"joint {p.joint} at {p.speed:+.2f} rad/s")
            runner.run(p.times, p.positions, p.velocities)
            _wait(runner, statuses)
            rows = statuses.rows()
            friction = _friction(model, rows)[:, p.joint]
            velocity = rows["dq"][:, p.joint].astype(float)
            cruising = velocity * math.copysign(1.0, p.speed) >= CRUISE_FRACTION * abs(p.speed)
            samples[p.joint].append((velocity[cruising], friction[cruising]))
        gravity = GravityCheck()
        for pose in sweep.static_poses:
            say(f"static pose {', '.join(f'{q:.2f}' for q in pose)}")
            _approach(runner, arm, pose, statuses)
            _hold(SETTLE_SECONDS, statuses)
            statuses.rows()
            _hold(STATIC_SECONDS, statuses)
            rows = statuses.rows()
            q = rows["q"].astype(float).mean(axis=0)
            tau = rows["tau"].astype(float).mean(axis=0)
            gravity.poses.append(q)
            gravity.differences.append(tau - model.gravity(q, float(rows["gripper"]["q"].mean())))
    joined = {j: (np.concatenate([v for v, _ in s]), np.concatenate([f for _, f in s])) for j, s in samples.items()}
    slowest = CRUISE_FRACTION * min(sweep.options.speeds)
    fits = {j: fit_friction(v, f, slowest) for j, (v, f) in joined.items()}
    return IdentifyResult(fits, gravity, joined)


def _friction(model: Model, rows: npt.NDArray[np.void]) -> npt.NDArray[np.float64]:
    from ._model import joint_friction

    return joint_friction(model, rows["timestamp_us"].astype(np.uint64), rows["q"].astype(float),
                          rows["dq"].astype(float), rows["tau"].astype(float), rows["gripper"]["q"].astype(float))


def write_friction(model: Model, fits: dict[int, FrictionFit], path: str | os.PathLike[str],
                   comment: str = "") -> Path:
    """A companion file at `path`: the model's own table with the fitted joints' viscous and
    Coulomb friction in place of theirs (armature and the other motors as the model has them)."""
    from ._model import format_motor_dynamics, motor_dynamics

    table, names, source = motor_dynamics(model)
    for joint, fit in fits.items():
        if fit.reason:
            raise ValueError(f"joint {joint} has no fit: {fit.reason}")
        table[joint, 1:] = (fit.viscous, fit.coulomb)
    heading = (f"Friction identified by movrek identify for {model.urdf_path}; joints "
               f"{', '.join(str(j) for j in sorted(fits))} fitted, the rest as in {source or 'no companion file'}.")
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(format_motor_dynamics(table, names, "\n".join(filter(None, [heading, comment]))))
    return target

