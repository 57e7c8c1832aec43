"""The bridge's cameras seen from a real ROS 2 node: the virtual arm's front camera as
sensor_msgs/CompressedImage and CameraInfo, for a subscriber with ROS 2's default QoS and one with
the sensor-data profile, as image_transport's compressed subscribers and Foxglove take them."""

import subprocess

from conftest import SKIP_REASON

import pytest

if SKIP_REASON:
    pytest.skip(SKIP_REASON, allow_module_level=True)

from rclpy.qos import QoSProfile, qos_profile_sensor_data  # noqa: E402
from sensor_msgs.msg import CameraInfo, CompressedImage  # noqa: E402

ROS2_DEFAULT = QoSProfile(depth=10)


def test_a_camera_reaches_default_and_sensor_data_subscribers(start_simulator, start_bridge, ros2_node, ros2_domain):
    sim = start_simulator("--cameras", "front", "--camera-port", "0", "--camera-size", "160x120", "--camera-fps", "10",
                          stderr=subprocess.PIPE)
    port = sim.cameras()["front"]
    images = {qos: ros2_node.subscribe(CompressedImage, "/camera/hand/image/compressed", profile)
              for qos, profile in (("default", ROS2_DEFAULT), ("sensor data", qos_profile_sensor_data))}
    info = ros2_node.subscribe(CameraInfo, "/camera/hand/camera_info", ROS2_DEFAULT)
    start_bridge(sim.device, ros2_domain, "--camera", f"hand=zmq://127.0.0.1:{port}/front")
    for qos, received in images.items():
        image = received.wait_for(timeout=20)
        assert image is not None, f"the {qos} subscriber received no image"
        assert image.format == "jpeg" and image.header.frame_id == "hand"
        assert bytes(image.data[:2]) == b"\xff\xd8" and bytes(image.data[-2:]) == b"\xff\xd9", "a whole JPEG"
    described = info.wait_for(timeout=10)
    assert described is not None, "no camera_info"
    assert (described.width, described.height, described.header.frame_id) == (160, 120, "hand")
