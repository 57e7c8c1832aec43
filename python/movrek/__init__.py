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

# The arm's model and Cartesian motion load Pinocchio: imported on first use.
_CARTESIAN = ("CartesianServo", "Model", "Pose", "load_model", "move_l", "move_to_pose", "pose")


def __getattr__(name: str) -> object:
    if name in _CARTESIAN:
        from . import cartesian
        return getattr(cartesian, name)
    raise AttributeError(f"module 'movrek' has no attribute {name!r}")


__all__ = [
    "CartesianServo", "LiveView", "Model", "MotionAborted", "MotionRefused", "Pose", "Recorder", "Runner", "RunnerConfig",
    "Servo", "ServoConfig", "Teleop", "TeleopConfig", "freedrive", "load_model", "move_l", "move_to", "move_to_pose",
    "pose", "run_trajectory", "teleoperate", "wait_until_home",
]
