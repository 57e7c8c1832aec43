"""The follower with the virtual arm's cameras, read through LeRobot's own ZMQ camera: the frames
it returns are the size its observation features promise, and a config whose size is not the
camera's is refused at connect, not mid-episode in the dataset's writer."""

import subprocess

import numpy as np
import pytest

pytest.importorskip("lerobot.datasets", reason="LeRobot not installed: bash scripts/setup_lerobot.sh makes "
                    ".venv-lerobot where Python 3.12 is to be had; lerobot/tests/run.sh runs these tests in it")
from lerobot.cameras.zmq import ZMQCameraConfig
from lerobot.robots import RobotConfig, make_robot_from_config
from lerobot.utils.import_utils import register_third_party_plugins

register_third_party_plugins()
FollowerConfig = RobotConfig.get_choice_class("movrek_follower")
WIDTH, HEIGHT = 64, 48


def virtual_arm_with_cameras(start_simulator, size: str = f"{WIDTH}x{HEIGHT}"):
    """A simulator publishing front and wrist on ports the system picks, and those ports."""
    simulator = start_simulator("--cameras", "front,wrist", "--camera-port", "0", "--camera-size", size,
                                "--camera-fps", "15", stderr=subprocess.PIPE)
    ports = simulator.cameras()
    assert set(ports) == {"front", "wrist"}, ports
    return simulator, ports


def zmq_cameras(ports: dict[str, int], width: int = WIDTH, height: int = HEIGHT) -> dict[str, ZMQCameraConfig]:
    return {name: ZMQCameraConfig(server_address="127.0.0.1", port=port, camera_name=name, width=width,
                                  height=height, fps=15) for name, port in ports.items()}


def test_the_follower_returns_each_camera_at_the_size_of_its_features(start_simulator, tmp_path):
    simulator, ports = virtual_arm_with_cameras(start_simulator)
    robot = make_robot_from_config(FollowerConfig(port=simulator.device, cameras=zmq_cameras(ports),
                                                  calibration_dir=tmp_path))
    assert robot.observation_features["front"] == robot.observation_features["wrist"] == (HEIGHT, WIDTH, 3)
    robot.connect()
    try:
        observation = robot.get_observation()
    finally:
        robot.disconnect()
    front, wrist = observation["front"], observation["wrist"]
    assert front.shape == wrist.shape == (HEIGHT, WIDTH, 3) and front.dtype == np.uint8
    assert front.std() > 5 and wrist.std() > 5  # a rendered scene, not a blank frame
    assert np.abs(front.astype(int) - wrist.astype(int)).mean() > 5  # each camera from its own port


def test_a_camera_config_of_another_size_is_refused_at_connect(start_simulator, tmp_path):
    simulator, ports = virtual_arm_with_cameras(start_simulator, "80x60")
    robot = make_robot_from_config(FollowerConfig(port=simulator.device, cameras=zmq_cameras(ports),
                                                  calibration_dir=tmp_path))
    with pytest.raises(ValueError, match="camera front sends 80x60 frames, its config says 64x48: "
                                         "give it width=80, height=60"):
        robot.connect()
    assert not robot.is_connected
    # What connect() opened it closed: the port (one client at a time) takes another.
    again = make_robot_from_config(FollowerConfig(port=simulator.device, calibration_dir=tmp_path))
    again.connect()
    again.disconnect()
