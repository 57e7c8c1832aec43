"""The movrek_follower robot's settings, as `--robot.NAME=VALUE` on LeRobot's command lines."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path

from lerobot.cameras import CameraConfig
from lerobot.robots.config import RobotConfig
from movrek.recording.ros2_bag import JOINT_NAMES as MOTORS  # LeRobot's motor names: keys are NAME.pos


@RobotConfig.register_subclass("movrek_follower")
@dataclass
class MovrekFollowerConfig(RobotConfig):
    # The arm's device, e.g. /dev/ttyACM0 (`movrek list` shows them).
    port: str
    # Gains of the joints' MIT set-points, N·m/rad and N·m·s/rad: one value for every joint or
    # six; None keeps the servo's defaults.
    kp: float | list[float] | None = None
    kd: float | list[float] | None = None
    # Seconds without a status from the arm before the servo stops it in a hold (a lost link);
    # None keeps the servo's default.
    link_timeout_s: float | None = None
    # No target further than this from the joint's measured position is sent (rad): one value for
    # every motor, or one per motor name (joint_0 ... joint_5, gripper). None: no such cap.
    max_relative_target: float | dict[str, float] | None = None
    cameras: dict[str, CameraConfig] = field(default_factory=dict)
    # On disconnect the arm always brakes to rest and holds. False ends only a control session that
    # connect() started; True ends the session in any case (the firmware then holds every joint
    # where it is). Neither makes the arm limp: a limp arm falls.
    disable_torque_on_disconnect: bool = False
    # A new folder: everything the arm receives and sends, recorded for the robot's lifetime.
    recording_dir: Path | None = None

    def __post_init__(self) -> None:
        super().__post_init__()
        if reason := relative_target_problem(self.max_relative_target):
            raise ValueError(f"max_relative_target: {reason}")
        if self.link_timeout_s is not None and not (math.isfinite(self.link_timeout_s) and self.link_timeout_s > 0):
            raise ValueError(f"link_timeout_s: a number of seconds above 0, not {self.link_timeout_s}")
        for name in ("kp", "kd"):
            value = getattr(self, name)
            values = [] if value is None else [value] if isinstance(value, (int, float)) else list(value)
            if value is not None and len(values) not in (1, 6):
                raise ValueError(f"{name}: one value or six, not {len(values)}")
            if not all(math.isfinite(v) and v >= 0 for v in values):
                raise ValueError(f"{name}: gains are finite and not negative, not {value}")


def relative_target_problem(cap: float | dict[str, float] | None) -> str:
    """Why a max_relative_target is unusable (NaN, zero, negative, unknown or missing motors), or ""."""
    if cap is None:
        return ""
    values = cap if isinstance(cap, dict) else dict.fromkeys(MOTORS, cap)
    if unknown := sorted(set(values) - set(MOTORS)):
        return f"unknown motors {', '.join(unknown)} (the motors are {', '.join(MOTORS)})"
    if missing := [motor for motor in MOTORS if motor not in values]:
        return f"no value for {', '.join(missing)}"
    if bad := [f"{motor} {value}" for motor, value in values.items() if not (math.isfinite(value) and value > 0)]:
        return f"each value must be a finite number above 0 rad: {', '.join(bad)}"
    return ""
