"""The movrek_follower robot: the arm in a control session, driven by a movrek.Servo that chases
each action within the arm's limits."""

from __future__ import annotations

import contextlib
import logging
from functools import cached_property
from typing import Any

import movrek
import numpy as np
from lerobot.cameras import make_cameras_from_configs
from lerobot.robots.robot import Robot
from lerobot.utils.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from movrek.plugin_arm import PluginArm

from .config_movrek_follower import MOTORS, MovrekFollowerConfig

logger = logging.getLogger(__name__)
SESSION_SECONDS = 1.0  # for the answer to ending the session


class MovrekFollower(PluginArm, Robot):
    """Positions in radians: `joint_0.pos` ... `joint_5.pos`, `gripper.pos`."""

    config_class = MovrekFollowerConfig
    name = "movrek_follower"

    def __init__(self, config: MovrekFollowerConfig) -> None:
        super().__init__(config)
        self.config = config
        self.cameras = make_cameras_from_configs(config.cameras)
        self.arm: Any = None
        self.servo: Any = None
        self.recorder: movrek.Recorder | None = None
        self._stack: contextlib.ExitStack | None = None
        cap = config.max_relative_target
        self._cap = None if cap is None else np.array([cap[m] if isinstance(cap, dict) else cap for m in MOTORS])

    @property
    def _motors_ft(self) -> dict[str, type]:
        return {f"{motor}.pos": float for motor in MOTORS}

    @cached_property
    def observation_features(self) -> dict[str, Any]:
        cameras = {key: (camera.height, camera.width, 3) for key, camera in self.config.cameras.items()}
        return {**self._motors_ft, **cameras}

    @cached_property
    def action_features(self) -> dict[str, type]:
        return self._motors_ft

    @property
    def is_connected(self) -> bool:
        """From connect() to disconnect(), the link lost or not: LeRobot disconnects only a
        connected robot, and disconnect() is what stops the recording and ends the session. A lost
        link shows where it matters: get_observation() and send_action() raise."""
        return self._stack is not None and all(camera.is_connected for camera in self.cameras.values())

    def configure(self) -> None:
        pass  # connect() sets the session, the joints' mode and the servo

    def connect(self, calibrate: bool = True) -> None:
        """Connects, starts a control session (unless one runs), MIT mode on every joint, the
        recording if asked, and a servo holding the arm where it is."""
        if self._stack is not None:
            raise DeviceAlreadyConnectedError(f"{self} is already connected")
        servo_class = getattr(movrek, "Servo", None)
        if servo_class is None:
            raise RuntimeError("movrek.Servo not available: install a movrek_usb that has it")
        with contextlib.ExitStack() as stack:
            self.connect_arm(stack)
            if self.config.disable_torque_on_disconnect:  # after the servo's hold, whoever started it
                stack.callback(self.arm.stop_session, SESSION_SECONDS)
            if self.config.recording_dir is not None:
                self.recorder = stack.enter_context(movrek.Recorder(self.arm, self.config.recording_dir))
            self.servo = stack.enter_context(servo_class(self.arm, self._servo_config()))
            for key, camera in self.cameras.items():
                camera.connect()
                stack.callback(camera.disconnect)
                self._check_frame_size(key, camera)
            self._stack = stack.pop_all()
        logger.info("%s connected on %s", self, self.config.port)

    def _check_frame_size(self, key: str, camera: Any) -> None:
        """The camera's frames are the size its config gives (the dataset's image shape): a camera
        sending another size would only fail later, in the dataset's writer, mid-episode."""
        height, width = camera.read_latest().shape[:2]
        wanted = self.config.cameras[key]
        if (width, height) != (wanted.width, wanted.height):
            raise ValueError(f"{self}: camera {key} sends {width}x{height} frames, its config says "
                             f"{wanted.width}x{wanted.height}: give it width={width}, height={height}")

    def _servo_config(self) -> Any:
        config = movrek.ServoConfig()
        if self.config.kp is not None:
            config.gains.kp = self.config.kp
        if self.config.kd is not None:
            config.gains.kd = self.config.kd
        if self.config.link_timeout_s is not None:
            config.limits.link_timeout = self.config.link_timeout_s
        return config

    def _measured(self) -> np.ndarray:
        status = self.arm.get_arm_status()
        return np.append(status["q"], status["gripper"]["q"])

    def get_observation(self) -> dict[str, Any]:
        """The latest status the arm sent, and a frame of each camera. ConnectionError: the link
        is lost, so that status is stale."""
        if self._stack is None:
            raise DeviceNotConnectedError(f"{self} is not connected")
        self.require_link()
        observation: dict[str, Any] = {f"{m}.pos": float(v) for m, v in zip(MOTORS, self._measured())}
        for key, camera in self.cameras.items():
            observation[key] = camera.read_latest()
        return observation

    def send_action(self, action: dict[str, Any]) -> dict[str, float]:
        """Hands the positions to the servo; returns the targets it chases (capped by
        max_relative_target, clamped to the joints' ranges). A servo that aborted (link lost, a
        joint blocked) raises movrek.MotionAborted with the reason."""
        if self._stack is None:
            raise DeviceNotConnectedError(f"{self} is not connected")
        if missing := [f"{m}.pos" for m in MOTORS if f"{m}.pos" not in action]:
            raise ValueError(f"{self}: the action has no {', '.join(missing)}")
        goal = np.array([float(action[f"{m}.pos"]) for m in MOTORS])
        if self._cap is not None:
            present = self._measured()
            goal = present + np.clip(goal - present, -self._cap, self._cap)
        targets = np.asarray(self.servo.send(goal[:6], gripper=goal[6]), dtype=np.float64)
        return {f"{m}.pos": float(v) for m, v in zip(MOTORS, targets)}

    def disconnect(self) -> None:
        """Brakes to rest and holds, stops the recording, ends the session connect() started (any
        session, with disable_torque_on_disconnect), and closes the device."""
        if self._stack is None:
            raise DeviceNotConnectedError(f"{self} is not connected")
        stack, self._stack = self._stack, None
        stack.close()
        logger.info("%s disconnected", self)
