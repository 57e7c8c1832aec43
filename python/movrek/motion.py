"""Moving the arm: smooth moves, trajectories and teleoperation, run by the motion library on a
thread of its own (an MIT set-point every millisecond, limits checked before anything moves).

    movrek.move_to(arm, [0.5, 0.2, -0.3, 0.0, 0.3, 0.0], seconds=2.0)   # arm: a movrek_usb.Arm

The arm must be in a control session with its six joints in MIT mode (`movrek move` does that for
you). Every call that waits releases the interpreter lock. Ctrl-C during a blocking call brakes the
arm to rest within its limits and holds it there, then raises KeyboardInterrupt. A motion the
limits refuse raises MotionRefused before anything moves; one that ends in a hold (the arm
blocked or lagging, the link lost, the session left) raises MotionAborted. Both carry the reason,
which names the joint, the time and the value.

Limits and gains: `RunnerConfig()` holds the library's defaults; its per-joint fields are NumPy
views, so `config.limits.max_velocity[1] = 1.0` changes joint 1's limit.
"""

from __future__ import annotations

import math
import time
from types import TracebackType
from typing import Any, Protocol, Self

import numpy.typing as npt

from . import _native
from ._native import Gains, JointLimits, Limits, MotionStatus, RunnerConfig, TeleopConfig

__all__ = [
    "Gains", "JointLimits", "Limits", "MotionAborted", "MotionError", "MotionRefused", "MotionStatus", "Runner",
    "RunnerConfig", "Teleop", "TeleopConfig", "check_trajectory", "move_to", "run_trajectory", "teleoperate",
]

# How long a wait runs without the interpreter lock before Python looks for Ctrl-C.
WAIT_SLICE_SECONDS = 0.05


class MotionError(RuntimeError):
    """A motion that did not happen as asked; `reason` says why, `status` where it stood."""

    def __init__(self, reason: str, status: MotionStatus) -> None:
        super().__init__(reason)
        self.reason = reason
        self.status = status


class MotionRefused(MotionError):
    """Refused before anything moved: a limit, a bad input, or an arm that cannot be moved now."""


class MotionAborted(MotionError):
    """Ended in a hold while it ran."""


class _Motion(Protocol):
    def stop(self) -> None: ...
    def wait(self, timeout: float) -> bool: ...
    @property
    def status(self) -> MotionStatus: ...


def _wait(motion: _Motion, timeout: float | None) -> MotionStatus:
    """Waits for the end (at most `timeout` seconds) a slice at a time, so that Ctrl-C is seen;
    Ctrl-C brakes the motion to rest and waits for that before it goes on."""
    deadline = math.inf if timeout is None else time.monotonic() + timeout
    try:
        while not motion.wait(min(WAIT_SLICE_SECONDS, max(0.0, deadline - time.monotonic()))):
            if time.monotonic() >= deadline:
                break
    except KeyboardInterrupt:
        _stop(motion)
        raise
    status = motion.status
    if status.state == "aborted":
        raise MotionAborted(status.reason, status)
    return status


def _stop(motion: _Motion) -> None:
    motion.stop()
    while not motion.wait(WAIT_SLICE_SECONDS):
        pass


class _Stoppable:
    """As a context manager: a motion still running when the block ends (Ctrl-C on the way in
    included) is braked to rest before the block is left."""

    def __init__(self, motion: _Motion) -> None:
        self._motion = motion

    def stop(self) -> None:
        """Brakes to rest and holds there; returns at once (wait() waits for it)."""
        self._motion.stop()

    def wait(self, timeout: float | None = None) -> MotionStatus:
        """Until the motion ends (or `timeout` seconds pass): its status; MotionAborted when it ended
        in a hold. Ctrl-C brakes it to rest first, then raises KeyboardInterrupt."""
        return _wait(self._motion, timeout)

    @property
    def status(self) -> MotionStatus:
        return self._motion.status

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._motion.status.state in ("running", "stopping"):
            _stop(self._motion)


class Runner(_Stoppable):
    """Moves one arm along the motions handed in. A motion handed in while another runs takes
    over from where the running one is, without a jump; a refused one leaves it running. When
    the Runner goes, a motion still running ends in a hold (use it in a with-block to brake
    instead)."""

    def __init__(self, arm: Any, config: RunnerConfig | None = None) -> None:
        self._runner = _native.Runner(arm, config or RunnerConfig())
        super().__init__(self._runner)

    @property
    def config(self) -> RunnerConfig:
        return self._runner.config

    def move_to(self, target: npt.ArrayLike, seconds: float) -> None:
        """Starts a move from where the arm is to `target` (six positions, rad) in `seconds`,
        starting and ending at rest (minimum jerk); returns at once. MotionRefused: nothing moved."""
        self._handed_in(self._runner.move_to(target, seconds))

    def run(self, times: npt.ArrayLike, positions: npt.ArrayLike, velocities: npt.ArrayLike | None = None,
            start: float | None = None) -> None:
        """Starts a trajectory: `times` (n,) seconds from `start`, increasing; `positions` (n, 6) rad;
        `velocities` (n, 6) rad/s or None (then a spline through the positions, ending at rest).
        `start` is a time.monotonic() time, None for now; returns at once. MotionRefused: nothing
        moved. ValueError: the arrays' shapes do not fit together."""
        self._handed_in(self._runner.run(times, positions, velocities, start))

    def _handed_in(self, reason: str) -> None:
        if reason:
            raise MotionRefused(reason, self.status)


class Teleop(_Stoppable):
    """The follower copies the leader, which is held limp for a person's hand, until stop()."""

    def __init__(self, leader: Any, follower: Any, config: TeleopConfig | None = None) -> None:
        self._teleop = _native.Teleop(leader, follower, config or TeleopConfig())
        super().__init__(self._teleop)

    def start(self) -> None:
        """Makes the leader limp and starts following; MotionRefused when an arm is silent or out of
        its control session."""
        if reason := self._teleop.start():
            raise MotionRefused(reason, self.status)


def move_to(arm: Any, target: npt.ArrayLike, seconds: float, config: RunnerConfig | None = None) -> MotionStatus:
    """Moves the arm to `target` (six positions, rad) in `seconds`, and returns once it is there."""
    with Runner(arm, config) as runner:
        runner.move_to(target, seconds)
        return runner.wait()


def run_trajectory(arm: Any, times: npt.ArrayLike, positions: npt.ArrayLike,
                   velocities: npt.ArrayLike | None = None, start: float | None = None,
                   config: RunnerConfig | None = None) -> MotionStatus:
    """Moves the arm along a trajectory (as Runner.run) and returns at its end."""
    with Runner(arm, config) as runner:
        runner.run(times, positions, velocities, start)
        return runner.wait()


def teleoperate(leader: Any, follower: Any, seconds: float | None = None,
                config: TeleopConfig | None = None) -> MotionStatus:
    """The follower copies the leader for `seconds` (None: until Ctrl-C), then brakes to rest."""
    with Teleop(leader, follower, config) as teleop:
        teleop.start()
        teleop.wait(seconds)
        teleop.stop()
        return teleop.wait()


def check_trajectory(times: npt.ArrayLike, positions: npt.ArrayLike, velocities: npt.ArrayLike | None = None,
                     limits: Limits | None = None) -> str:
    """Why a runner at rest at the first waypoint would refuse this trajectory, or "". Nothing moves."""
    return _native.check_trajectory(times, positions, velocities, limits or Limits())
