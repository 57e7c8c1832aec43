"""The movrek_leader teleoperator: the arm held limp for a person's hand, with gravity compensation
on its joints, as `movrek teleop` holds its leader; its measured positions are the actions."""

from __future__ import annotations

import contextlib
import logging
from functools import cached_property
from typing import Any

import numpy as np
from lerobot.teleoperators.teleoperator import Teleoperator
from lerobot.utils.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from movrek import TeleopConfig
from movrek.commands.motion import connected
from movrek.firmware import CONTROL_HOLD, CONTROL_MIT, GRAVITY_COMPENSATION, JOINT_COUNT
from movrek.connection import Failure

from .config_movrek_leader import MOTORS, MovrekLeaderConfig

logger = logging.getLogger(__name__)
ZEROS = np.zeros(JOINT_COUNT, np.float32)


class MovrekLeader(Teleoperator):
    """Actions in radians: `joint_0.pos` ... `joint_5.pos`, `gripper.pos`."""

    config_class = MovrekLeaderConfig
    name = "movrek_leader"

    def __init__(self, config: MovrekLeaderConfig) -> None:
        super().__init__(config)
        self.config = config
        self.arm: Any = None
        self._stack: contextlib.ExitStack | None = None
        defaults = TeleopConfig()
        self._kd = np.broadcast_to(np.asarray(defaults.leader_kd if config.kd is None else config.kd, np.float32),
                                   (JOINT_COUNT,))
        self._gripper_kd = defaults.leader_gripper_kd if config.gripper_kd is None else config.gripper_kd

    @cached_property
    def action_features(self) -> dict[str, type]:
        return {f"{motor}.pos": float for motor in MOTORS}

    @cached_property
    def feedback_features(self) -> dict[str, type]:
        return {}

    @property
    def is_connected(self) -> bool:
        """From connect() to disconnect(), the link lost or not (as the follower's); get_action()
        raises on a lost link."""
        return self._stack is not None

    @property
    def is_calibrated(self) -> bool:
        return True  # the firmware's zero of each joint is its calibration

    def calibrate(self) -> None:
        logger.info("%s: the firmware's zero of each joint is its calibration; to set a joint's zero where it "
                    "stands, run `movrek zero JOINT --device %s`", self, self.config.port)

    def configure(self) -> None:
        pass  # connect() sets the session, the joints' mode and the limp command

    def connect(self, calibrate: bool = True) -> None:
        """Connects, starts a control session (unless one runs), MIT mode on every joint, and makes
        the arm limp where it is."""
        if self._stack is not None:
            raise DeviceAlreadyConnectedError(f"{self} is already connected")
        with contextlib.ExitStack() as stack:
            try:
                self.arm = stack.enter_context(connected(self.config.port))
            except Failure as failure:
                raise ConnectionError(f"{self}: {failure}") from None
            stack.callback(self._hold)
            q, gripper = self._measured()
            self.arm.send_mit_command(q, ZEROS, ZEROS, ZEROS, self._kd, CONTROL_MIT | GRAVITY_COMPENSATION)
            self.arm.send_gripper_command(gripper, 0, 0, 0, self._gripper_kd, CONTROL_MIT)
            self._stack = stack.pop_all()
        logger.info("%s connected on %s, limp", self, self.config.port)

    def _measured(self) -> tuple[np.ndarray, float]:
        status = self.arm.get_arm_status()
        return np.asarray(status["q"], np.float32), float(status["gripper"]["q"])

    def _hold(self) -> None:
        """The joints and the gripper hold where they are, rather than stay limp."""
        if self.arm.is_connected():
            q, gripper = self._measured()
            self.arm.send_mit_command(q, ZEROS, ZEROS, ZEROS, ZEROS, CONTROL_HOLD)
            self.arm.send_gripper_command(gripper, 0, 0, 0, 0, CONTROL_HOLD)

    def get_action(self) -> dict[str, float]:
        """Where the hand has put the leader: the latest status it sent. ConnectionError: the link
        is lost, so that status is stale."""
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self} is not connected")
        if not self.arm.is_connected():
            raise ConnectionError(f"{self}: the link to {self.config.port} is lost; no fresh status")
        q, gripper = self._measured()
        return {**{f"{m}.pos": float(v) for m, v in zip(MOTORS, q)}, "gripper.pos": gripper}

    def send_feedback(self, feedback: dict[str, Any]) -> None:
        pass  # no feedback features: the leader has nothing to show the hand

    def disconnect(self) -> None:
        """Holds where it is, ends the session connect() started, and closes the device."""
        if self._stack is None:
            raise DeviceNotConnectedError(f"{self} is not connected")
        stack, self._stack = self._stack, None
        stack.close()
        logger.info("%s disconnected, holding", self)
