"""The arm in space: its model (kinematics and dynamics from a URDF) and Cartesian motion.

    model = movrek.load_model()                       # the virtual arm's URDF; urdf=PATH for your own
    tcp = model.tool_pose(arm.get_arm_status()["q"])  # a Pose: position (m), rotation
    movrek.move_l(arm, movrek.pose(0.30, 0.05, 0.35, 0, 3.14, 0), speed=0.1)

Poses are in the URDF's base frame; roll, pitch and yaw are URDF's (R = Rz(yaw)·Ry(pitch)·Rx(roll)).
`move_l` moves the tool along a straight line (position and orientation interpolated) at a
Cartesian speed and acceleration: the line is solved for joints every 10 ms and the whole
trajectory is checked against every joint's limits before anything moves; a refusal
(MotionRefused) names the joint, the limit and the point along the line. `move_to_pose` moves the
joints to the inverse-kinematics solution nearest where they are. Both run on the motion library's
Runner, as `move_to` does. Cartesian motion keeps the tool inside the model's workspace box and
checks no other collision: not the arm with itself, nor with anything around it.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

from . import description
from ._model import CartesianServo as _CartesianServo
from ._model import (IkResult, Model, Pose, angle, distance, dynamics_file_for, friction_override_file, integrate,
                     interpolate, plan_linear)
from ._native import Limits, MotionStatus, RunnerConfig, ServoConfig
from .motion import MotionAborted, MotionRefused, Runner, _Stoppable

__all__ = [
    "CartesianServo", "IkResult", "Model", "Pose", "angle", "description_file", "distance", "friction_override_file",
    "integrate", "interpolate", "link_frames", "load_model",
    "move_l", "move_to_pose", "parse_pose", "pose",
]


def description_file(name: str) -> str:
    """The path of a file of the virtual arm's description shipped with the package: "movrek_arm.urdf"
    (its URDF) or "movrek_arm_dynamics.txt" (rotor armature and friction per motor)."""
    return str(description.directory() / name)


def load_model(urdf: str | None = None, dynamics: str | None = None, joints: Sequence[str] | None = None,
               gripper: str = "gripper", base_frame: str = "", tool_frame: str = "tcp",
               limits: Limits | None = None) -> Model:
    """The arm's model: the virtual arm's by default, or your URDF with `joints` naming its joints for
    our joints 0..5 and `gripper` its gripper motor's joint ("" for none). `dynamics` is a companion
    file of armature and friction (the virtual arm's with its URDF; none with yours). The limits that
    govern are `limits` (the motion library's defaults), tightened by the URDF's (model.notes says
    where). ValueError names what is missing. Without `dynamics`, friction identified for this URDF
    (`movrek identify`, in friction_override_file(urdf)) wins over the companion file."""
    shipped = ""
    if urdf is None:
        urdf = description_file("movrek_arm.urdf")
        shipped = description_file("movrek_arm_dynamics.txt")
    return Model(urdf, dynamics_file_for(urdf, dynamics or "", shipped), list(joints) if joints is not None else None,
                 gripper, base_frame, tool_frame, limits)


def link_frames(model: Model, prefix: str = "") -> list[tuple[str, str, bool]]:
    """Each link but the base as /tf and /tf_static name it, as movrek-bridge does: its parent's frame
    and its own (the URDF's link names after `prefix`, --joint-prefix), and whether it moves with the
    joints; in the order of model.link_poses."""
    names = [prefix + name for name in model.frame_names]
    return [(names[parent], names[link], moves)
            for link, (parent, moves) in enumerate(zip(model.link_parents, model.link_moves)) if link > 0]


def pose(x: float, y: float, z: float, roll: float = 0.0, pitch: float = 0.0, yaw: float = 0.0) -> Pose:
    """A pose from metres and radians (URDF's rpy)."""
    return Pose.from_xyz_rpy([x, y, z, roll, pitch, yaw])


def parse_pose(text: str, count: int = 6) -> list[float]:
    """`count` numbers separated by commas or blanks ("0.3,0,0.4,0,3.14,-1.57"); ValueError otherwise."""
    fields = text.replace(",", " ").split()
    if len(fields) != count:
        raise ValueError(f"expected {count} numbers, got {len(fields)}: {text!r}")
    return [float(field) for field in fields]


def _model_and_config(model: Model | None, config: RunnerConfig | None) -> tuple[Model, RunnerConfig]:
    config = config or RunnerConfig()
    model = model or load_model(limits=config.limits)
    config.limits = model.limits  # the tighter of the URDF's and ours
    return model, config


def _joints(arm: Any) -> Any:
    return arm.get_arm_status()["q"]


def move_l(arm: Any, target: Pose, speed: float = 0.1, acceleration: float = 0.5, angular_speed: float = 0.5,
           angular_acceleration: float = 2.0, model: Model | None = None,
           config: RunnerConfig | None = None) -> MotionStatus:
    """Moves the tool along a straight line from where it is to `target` at `speed` (m/s) and
    `acceleration` (m/s²), its orientation at no more than `angular_speed` (rad/s) and
    `angular_acceleration`, and returns once it is there. MotionRefused before anything moves when
    a point of the line is out of reach, outside the workspace or asks a joint past its limits."""
    model, config = _model_and_config(model, config)
    times, positions, reason = plan_linear(model, _joints(arm), target, speed, acceleration, angular_speed,
                                           angular_acceleration)
    with Runner(arm, config) as runner:
        if reason:
            raise MotionRefused(reason, runner.status)
        runner.run(times, positions)
        return runner.wait()


def move_to_pose(arm: Any, target: Pose, seconds: float, model: Model | None = None,
                 config: RunnerConfig | None = None) -> MotionStatus:
    """Moves the joints in `seconds` (minimum jerk, as move_to) to the inverse-kinematics solution of
    `target` nearest where they are, and returns once there. MotionRefused when there is none."""
    model, config = _model_and_config(model, config)
    solved = model.solve_ik(target, _joints(arm))
    with Runner(arm, config) as runner:
        if not solved.solved:
            raise MotionRefused(f"no joints for the pose: {solved.reason}", runner.status)
        runner.move_to(solved.joints, seconds)
        return runner.wait()



class CartesianServo(_Stoppable):
    """Chases streamed tool poses or twists through the joint servo (movrek.Servo's limits, rules and
    watchdog): each becomes a joint target by damped least squares, whose damping rises near a
    singular alignment so that the joints slow there and never jump, and the tool catches up once
    past it. Twists are in the base frame (linear m/s, then angular rad/s), or the tool's with
    `tool_frame`."""

    def __init__(self, arm: Any, model: Model | None = None, config: ServoConfig | None = None,
                 tool_frame: bool = False) -> None:
        config = config or ServoConfig()
        model = model or load_model(limits=config.limits)
        config.limits = model.limits
        self._servo = _CartesianServo(arm, model, config, tool_frame)
        super().__init__(self._servo)

    def send_pose(self, target: Pose, gripper: float | None = None) -> npt.NDArray[np.float64]:
        """Hands in the latest tool pose; returns the joint targets chased. ValueError when the pose
        is outside the workspace (the previous target stands); MotionAborted once after an abort."""
        return self._taken(self._servo.send_pose(target, gripper))

    def send_twist(self, twist: npt.ArrayLike, gripper: float | None = None) -> npt.NDArray[np.float64]:
        """Hands in the latest tool twist (vx, vy, vz, wx, wy, wz), applied until the next one."""
        return self._taken(self._servo.send_twist(np.asarray(twist, dtype=np.float64), gripper))

    def hand_over(self, reason: str) -> bool:
        """Ends at once, sending nothing more, for a caller that takes the arm over."""
        return self._servo.hand_over(reason)

    def _taken(self, taken: tuple[npt.NDArray[np.float64], str, str, float]) -> npt.NDArray[np.float64]:
        chased, refused, aborted, _sigma = taken
        if refused:
            raise ValueError(refused)
        if aborted:
            raise MotionAborted(aborted, self.status)
        return chased
