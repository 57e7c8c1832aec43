"""movrek: the command-line tool for the Movrek arm, the Recorder, the live view and motion
(moves, trajectories, teleoperation), built on the movrek_usb module."""

from .connection import wait_until_home
from .motion import (
    MotionAborted,
    MotionRefused,
    Runner,
    RunnerConfig,
    Teleop,
    TeleopConfig,
    move_to,
    run_trajectory,
    teleoperate,
)
from .recording import Recorder
from .servo import Servo, ServoConfig, freedrive
from .view import LiveView

__all__ = [
    "LiveView", "MotionAborted", "MotionRefused", "Recorder", "Runner", "RunnerConfig", "Servo", "ServoConfig",
    "Teleop", "TeleopConfig", "freedrive", "move_to", "run_trajectory", "teleoperate", "wait_until_home",
]
