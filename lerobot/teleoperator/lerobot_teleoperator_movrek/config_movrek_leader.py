"""The movrek_leader teleoperator's settings, as `--teleop.NAME=VALUE` on LeRobot's command lines."""

from __future__ import annotations

import math
from dataclasses import dataclass

from lerobot.teleoperators.config import TeleoperatorConfig
from movrek.recording.ros2_bag import JOINT_NAMES as MOTORS  # LeRobot's motor names: keys are NAME.pos


@TeleoperatorConfig.register_subclass("movrek_leader")
@dataclass
class MovrekLeaderConfig(TeleoperatorConfig):
    # The leader arm's device, e.g. /dev/ttyACM1 (`movrek list` shows them).
    port: str
    # Damping of the limp joints (N·m·s/rad: one value or six) and gripper; None keeps the values
    # `movrek teleop` holds its leader with.
    kd: float | list[float] | None = None
    gripper_kd: float | None = None

    def __post_init__(self) -> None:
        values = [] if self.kd is None else [self.kd] if isinstance(self.kd, (int, float)) else list(self.kd)
        if self.kd is not None and len(values) not in (1, 6):
            raise ValueError(f"kd: one value or six, not {len(values)}")
        if self.gripper_kd is not None:
            values.append(self.gripper_kd)
        if not all(math.isfinite(value) and value >= 0 for value in values):
            raise ValueError(f"kd, gripper_kd: damping is finite and not negative, not {self.kd}, {self.gripper_kd}")
