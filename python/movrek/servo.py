"""Streaming targets: the arm chases the latest target handed in, at whatever rate they come (a
policy at 30 Hz, a gamepad, a network stream), smoothly and within its limits.

    with movrek.Servo(arm) as servo:                 # arm: a movrek_usb.Arm in a control session
        for target in policy():                      # six joint positions, rad (a 7th: the gripper)
            chased = servo.send(target)              # what the servo will chase: clamped to the range

The servo's own thread sends an MIT set-point every millisecond: each joint at most as fast and
as hard as its limits allow, all joints arriving together, never past a target that stands still,
following a moving one without lag (its velocity estimated from the targets' arrival times, or
given). With no new target for `ServoConfig.watchdog` seconds (0.2) it brakes to rest and holds
(status "braked"); the next target resumes it. A target with a NaN or infinite value is refused
whole: the previous one stands, and `refused_targets` counts it. When a set-point would leave the
limits of what the arm is measured doing (blocked, lagging, the link lost), the servo holds and
the next send() raises MotionAborted once; the send() after that starts again from rest where the
arm is. Leaving the with-block (Ctrl-C included) brakes to rest and holds.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from ._native import Limits, ServoConfig, TeleopConfig
from .firmware import JOINT_COUNT
from .motion import MotionAborted, _Stoppable

__all__ = ["Servo", "ServoConfig", "freedrive", "near_range_end"]


class Servo(_Stoppable):
    """Chases the targets handed to send(), from the arm's last set-point (or where it is)."""

    def __init__(self, arm: Any, config: ServoConfig | None = None) -> None:
        self._servo = _native.Servo(arm, config or ServoConfig())
        super().__init__(self._servo)

    @property
    def config(self) -> ServoConfig:
        return self._servo.config

    @property
    def refused_targets(self) -> int:
        """Targets refused for a value that is not a finite number."""
        return self._servo.refused_targets

    def send(self, positions: npt.ArrayLike, gripper: float | None = None,
             velocities: npt.ArrayLike | None = None) -> npt.NDArray[np.float64]:
        """Hands in the latest target: six joint positions (rad), or seven with the gripper's last;
        `velocities` (six, rad/s) when the caller knows how the target moves. Returns at once with
        the targets the servo will chase (six, or seven once the gripper has a target): clamped
        to the range; after a refusal, the previous ones. MotionAborted once after an abort."""
        values = np.asarray(positions, dtype=np.float64).reshape(-1)
        if values.size == JOINT_COUNT + 1 and gripper is None:
            values, gripper = values[:JOINT_COUNT], float(values[JOINT_COUNT])
        elif values.size != JOINT_COUNT:
            raise ValueError(f"expected {JOINT_COUNT} positions (or {JOINT_COUNT + 1} with the gripper), "
                             f"got {values.size}")
        speeds = None if velocities is None else np.asarray(velocities, dtype=np.float64).reshape(-1)
        if speeds is not None and speeds.size != JOINT_COUNT:
            raise ValueError(f"expected {JOINT_COUNT} velocities, got {speeds.size}")
        chased, _refused, aborted = self._servo.send(values, gripper, speeds)
        if aborted:
            raise MotionAborted(aborted, self.status)
        return chased

    def hand_over(self, reason: str) -> bool:
        """Ends at once, sending nothing more, for a caller (a Runner) that takes the arm over."""
        return self._servo.hand_over(reason)


# Freedrive: the joints float under a hand (no stiffness, a little damping, gravity compensated),
# as teleoperation's leader; the motion library's thread keeps the wall at every ArmStatus: an
# approach to a range's end is braked to a speed that can stop there, and within this of the end
# a stiff damped spring pushes the joint back inside.
FREEDRIVE_EDGE_MARGIN = _native.FREEDRIVE_EDGE_MARGIN  # rad


@contextlib.contextmanager
def freedrive(arm: Any, limits: Limits | None = None, kd: npt.ArrayLike | None = None,
              gripper_kd: float | None = None) -> Iterator[None]:
    """Teach mode on one arm (a movrek_usb.Arm in a control session, its joints in MIT mode): the
    arm goes limp with gravity compensation, with the damping of teleoperation's leader, so that a
    person can move it by hand; near the end of a joint's range (`limits`, the motion library's
    by default) a stiff damped wall keeps it within about FREEDRIVE_EDGE_MARGIN of the end. On
    leaving it holds where it is."""
    limits = limits or Limits()
    defaults = TeleopConfig()
    damping = np.broadcast_to(np.asarray(defaults.leader_kd if kd is None else kd, dtype=np.float64), JOINT_COUNT)
    gripper_damping = defaults.leader_gripper_kd if gripper_kd is None else gripper_kd
    teach = _native.Freedrive(arm, limits, np.ascontiguousarray(damping), gripper_damping)
    try:
        yield
    finally:
        teach.close()  # and the joints and the gripper hold where they are


def near_range_end(q: npt.ArrayLike, limits: Limits | None = None) -> list[int]:
    """The joints within freedrive's margin of an end of their range, where its spring pushes back."""
    limits = limits or Limits()
    q = np.asarray(q, dtype=np.float64)
    low = np.asarray(limits.min_position) + FREEDRIVE_EDGE_MARGIN
    high = np.asarray(limits.max_position) - FREEDRIVE_EDGE_MARGIN
    return [int(joint) for joint in np.flatnonzero((q < low) | (q > high))]
