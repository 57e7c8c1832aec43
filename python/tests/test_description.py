"""The virtual arm's description shipped with the package: one source, held against the motion
library's default limits and the simulator's motors."""

import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np
import pytest

from movrek import description
from movrek.motion import Limits

MOTORS = ["joint_0", "joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "gripper"]
REPOSITORY = Path(__file__).resolve().parents[2] / "description"


def joints() -> dict[str, ElementTree.Element]:
    return {joint.get("name"): joint for joint in ElementTree.parse(description.urdf_path()).getroot().iter("joint")}


def test_the_installed_files_are_the_repositorys():
    for installed in (description.urdf_path(), description.dynamics_path()):
        assert installed.parent == description.directory()
        assert installed.read_bytes() == (REPOSITORY / installed.name).read_bytes()


def test_the_urdf_limits_are_the_motion_librarys_defaults():
    limits = Limits()
    found = joints()
    for index, name in enumerate(MOTORS):
        limit = found[name].find("limit")
        expected = limits.gripper if name == "gripper" else None
        lower, upper, velocity = (float(limit.get(key)) for key in ("lower", "upper", "velocity"))
        if expected is None:
            assert (lower, upper, velocity) == pytest.approx(
                (limits.min_position[index], limits.max_position[index], limits.max_velocity[index])), name
        else:
            assert (lower, upper, velocity) == pytest.approx(
                (expected.min_position, expected.max_position, expected.max_velocity)), name


def test_every_moving_link_has_mass_and_the_fingers_follow_the_gripper():
    root = ElementTree.parse(description.urdf_path()).getroot()
    links = {link.get("name"): link for link in root.iter("link")}
    for joint in joints().values():
        if joint.get("type") == "fixed":
            continue
        inertial = links[joint.find("child").get("link")].find("inertial")
        assert inertial is not None and float(inertial.find("mass").get("value")) > 0, joint.get("name")
        inertia = inertial.find("inertia")
        assert all(float(inertia.get(axis)) > 0 for axis in ("ixx", "iyy", "izz")), joint.get("name")
    fingers = [joint for joint in joints().values() if joint.find("mimic") is not None]
    assert len(fingers) == 2 and all(finger.find("mimic").get("joint") == "gripper" for finger in fingers)
    assert "tcp" in links


def test_the_dynamics_file_names_every_motor():
    table = description.dynamics()
    assert sorted(table) == sorted(MOTORS)
    assert np.all(np.array(list(table.values())) > 0)
