"""What the LeRobot plugins (the movrek_follower robot, the movrek_leader teleoperator) share about
the arm each drives. LeRobot is not imported here: each plugin lists PluginArm before LeRobot's
Robot or Teleoperator among its bases."""

from __future__ import annotations

import contextlib
import logging
from typing import Any

from .session import connected
from .connection import Failure


class PluginArm:
    config: Any  # the plugin's config: `port` names the device
    arm: Any  # the movrek_usb.Arm, from connect_arm() on

    @property
    def is_calibrated(self) -> bool:
        return True  # the firmware's zero of each joint is its calibration

    def calibrate(self) -> None:
        logging.getLogger(type(self).__module__).info(
            "%s: the firmware's zero of each joint is its calibration; to set a joint's zero where it stands, run "
            "`movrek zero JOINT --device %s`", self, self.config.port)

    def connect_arm(self, stack: contextlib.ExitStack) -> None:
        """Connects `arm`, in a control session (unless one runs) with MIT mode on every joint,
        until `stack` closes. ConnectionError when the device does not answer or refuses."""
        try:
            self.arm = stack.enter_context(connected(self.config.port))
        except Failure as failure:
            raise ConnectionError(f"{self}: {failure}") from None

    def require_link(self) -> None:
        """ConnectionError when the link is lost: the latest status is then stale."""
        if not self.arm.is_connected():
            raise ConnectionError(f"{self}: the link to {self.config.port} is lost; no fresh status")
