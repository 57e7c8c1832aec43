"""The two plugins in LeRobot 0.6.1, on virtual arms: found by distribution name, their configs
checked, the leader held limp for the (virtual) hand, and lerobot-teleoperate and lerobot-record
driving the follower after the leader. What the follower did is read back from its own recording
with rosbags, independently of the plugins."""

import json
import signal
import subprocess
import sysconfig
from pathlib import Path

import movrek
import movrek_usb
import numpy as np
import pytest
# Its datasets module, not the package: `import lerobot` alone finds this repository's lerobot/ folder.
pytest.importorskip("lerobot.datasets", reason="LeRobot not installed: bash scripts/setup_lerobot.sh makes "
                    ".venv-lerobot where Python 3.12 is to be had; lerobot/tests/run.sh runs these tests in it")
from lerobot.datasets.lerobot_dataset import LeRobotDataset
from lerobot.robots import RobotConfig, make_robot_from_config
from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
from lerobot.utils.import_utils import register_third_party_plugins
from movrek_testing.polling import wait_until
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore

from movrek.recording.lerobot_dataset import MOTOR_KEYS

register_third_party_plugins()
FollowerConfig = RobotConfig.get_choice_class("movrek_follower")
LeaderConfig = TeleoperatorConfig.get_choice_class("movrek_leader")
needs_servo = pytest.mark.skipif(not hasattr(movrek, "Servo"), reason="movrek.Servo not available")
TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
SCRIPTS = Path(sysconfig.get_path("scripts"))


def joint_states(folder: Path, topic: str = "/joint_states") -> np.ndarray:
    """Every position of a recording's /joint_states (or /joint_command), read with rosbags."""
    with Reader(folder) as reader:
        connections = [c for c in reader.connections if c.topic == topic]
        return np.array([TYPESTORE.deserialize_cdr(data, c.msgtype).position
                         for c, _, data in reader.messages(connections=connections)])


def arm_on(device: str) -> movrek_usb.Arm:
    config = movrek_usb.Config()
    config.device = device
    arm = movrek_usb.Arm(config)
    assert arm.connect() and wait_until(arm.is_connected), device
    return arm


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"max_relative_target": float("nan")}, "max_relative_target: each value must be a finite number above 0"),
        ({"max_relative_target": 0.0}, "joint_0 0.0"),
        ({"max_relative_target": -0.1}, "must be a finite number above 0"),
        ({"max_relative_target": {"joint_0": 0.1}}, "no value for joint_1, joint_2"),
        ({"max_relative_target": {"elbow": 0.1}}, "unknown motors elbow"),
        ({"kp": [40.0, 40.0]}, "kp: one value or six, not 2"),
        ({"kd": -1.0}, "kd: gains are finite and not negative"),
        ({"link_timeout_s": 0.0}, "link_timeout_s: a number of seconds above 0"),
    ],
)
def test_the_follower_config_refuses_unusable_settings_when_made(settings, message):
    with pytest.raises(ValueError, match=message):
        FollowerConfig(port="/dev/null", **settings)


def test_lerobot_finds_both_types_by_their_distributions(tmp_path):
    cap = dict.fromkeys(("joint_0", "joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "gripper"), 0.2)
    robot = make_robot_from_config(FollowerConfig(port="/dev/null", max_relative_target=cap, calibration_dir=tmp_path))
    leader = make_teleoperator_from_config(LeaderConfig(port="/dev/null", calibration_dir=tmp_path))
    assert (type(robot).__name__, robot.name, type(leader).__name__) == ("MovrekFollower", "movrek_follower",
                                                                        "MovrekLeader")
    assert list(robot.action_features) == list(robot.observation_features) == MOTOR_KEYS
    assert list(leader.action_features) == MOTOR_KEYS
    assert robot.is_calibrated and not robot.is_connected
    with pytest.raises(ConnectionError, match="/dev/null"):
        leader.connect()


def test_the_leader_floats_for_the_hand_and_holds_when_disconnected(start_simulator, tmp_path):
    hand = tmp_path / "hand"
    device = start_simulator("--hand", str(hand)).device
    leader = make_teleoperator_from_config(LeaderConfig(port=device, calibration_dir=tmp_path))
    leader.connect()
    start = leader.get_action()
    with open(hand, "w") as fifo:
        fifo.write("hand 0 0.5 20\n")
    # Limp: the hand carries joint 0; gravity compensated: joint 1 (the shoulder) does not sag.
    assert wait_until(lambda: abs(leader.get_action()["joint_0.pos"] - 0.5) < 0.05, timeout=10)
    assert abs(leader.get_action()["joint_1.pos"] - start["joint_1.pos"]) < 0.05
    with open(hand, "w") as fifo:
        fifo.write("release 0\n")
    leader.disconnect()

    arm = arm_on(device)
    held = arm.get_arm_status()["q"][0]
    with open(hand, "w") as fifo:
        fifo.write("hand 0 -0.5 2\n")  # a soft pull a limp joint would follow all the way
    assert not wait_until(lambda: abs(arm.get_arm_status()["q"][0] - held) > 0.2, timeout=1.5)
    arm.disconnect()


def test_a_leader_whose_link_is_lost_says_so_and_still_disconnects(start_simulator, tmp_path):
    simulator = start_simulator()
    leader = make_teleoperator_from_config(LeaderConfig(port=simulator.device, calibration_dir=tmp_path))
    leader.connect()
    assert set(leader.get_action()) == set(MOTOR_KEYS)
    simulator.process.send_signal(signal.SIGUSR1)  # the cable pulled

    def refused() -> bool:
        try:
            leader.get_action()
        except ConnectionError as error:
            return "is lost" in str(error)
        return False

    assert wait_until(refused, timeout=10)
    leader.disconnect()
    assert not leader.is_connected


@needs_servo
def test_send_action_caps_each_step_and_returns_what_it_sent(start_simulator, tmp_path):
    device = start_simulator().device
    robot = make_robot_from_config(FollowerConfig(port=device, max_relative_target=0.1, link_timeout_s=1.0,
                                                  recording_dir=tmp_path / "run", calibration_dir=tmp_path))
    robot.connect()
    try:
        measured = np.array([robot.get_observation()[key] for key in MOTOR_KEYS])
        sent = robot.send_action({key: value + 1.0 for key, value in zip(MOTOR_KEYS, measured)})
        assert list(sent) == MOTOR_KEYS
        np.testing.assert_allclose([sent[key] for key in MOTOR_KEYS], measured + 0.1, atol=1e-6)
        with pytest.raises(ValueError, match="the action has no gripper.pos"):
            robot.send_action({key: 0.0 for key in MOTOR_KEYS[:6]})
        assert wait_until(lambda: robot.get_observation()["joint_0.pos"] > measured[0] + 0.05, timeout=10)
    finally:
        robot.disconnect()
    assert not robot.is_connected
    recorded = joint_states(tmp_path / "run")  # from connect() on: the arm at rest where it was measured
    np.testing.assert_allclose(recorded[0], measured, atol=0.01)


@needs_servo
def test_a_lost_link_raises_from_send_action_with_the_reason(start_simulator, tmp_path):
    simulator = start_simulator()
    robot = make_robot_from_config(FollowerConfig(port=simulator.device, calibration_dir=tmp_path))
    robot.connect()
    action = robot.get_observation()
    simulator.process.send_signal(signal.SIGUSR1)  # the cable pulled

    def aborted() -> bool:
        try:
            robot.send_action(action)
        except movrek.MotionAborted as error:
            assert error.reason
            return True
        return False

    assert wait_until(aborted, timeout=10)
    with pytest.raises(ConnectionError, match="link to .* is lost"):
        robot.get_observation()  # not the stale status
    assert robot.is_connected  # so that LeRobot still disconnects it, which ends what connect() started
    robot.disconnect()


def lerobot_command(name: str, follower: str, leader: str, tmp_path: Path, *options: str) -> list[str]:
    return [str(SCRIPTS / name), "--robot.type=movrek_follower", f"--robot.port={follower}", "--robot.id=follower",
            f"--robot.calibration_dir={tmp_path}", "--robot.link_timeout_s=1.0",
            f"--robot.recording_dir={tmp_path / 'follower'}", "--teleop.type=movrek_leader", f"--teleop.port={leader}",
            "--teleop.id=leader", f"--teleop.calibration_dir={tmp_path}", *options]


def two_arms(start_simulator, tmp_path: Path) -> tuple[str, str, Path]:
    hand = tmp_path / "hand"
    # The leader on the simple model: the tests pull it with soft springs (1-3 N·m/rad), which the
    # physical model's Coulomb friction (0.3 N·m on joint 0) would stop 0.1 rad short of their target.
    leader = start_simulator("--hand", str(hand), "--physics", "simple").device
    return start_simulator().device, leader, hand


@needs_servo
def test_lerobot_teleoperate_moves_the_follower_after_the_leader(start_simulator, tmp_path):
    follower, leader, hand = two_arms(start_simulator, tmp_path)
    command = lerobot_command("lerobot-teleoperate", follower, leader, tmp_path, "--fps=30", "--teleop_time_s=6")
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert wait_until(lambda: (tmp_path / "follower").exists() or process.poll() is not None, timeout=60)
    with open(hand, "w") as fifo:
        fifo.write("hand 0 0.6 3\nhand gripper 0.4 2\n")  # soft pulls: a hand, not a blow
    output, _ = process.communicate(timeout=120)
    assert process.returncode == 0, output
    positions = joint_states(tmp_path / "follower")
    assert abs(positions[0][0]) < 0.05  # it started where the arm stood
    np.testing.assert_allclose(positions[-1][[0, 6]], [0.6, 0.4], atol=0.08)


@needs_servo
def test_lerobot_record_records_the_follower_as_its_recording_saw_it(start_simulator, tmp_path):
    follower, leader, hand = two_arms(start_simulator, tmp_path)
    with open(hand, "w") as fifo:  # the hand moves the leader throughout
        fifo.write("hand 0 0.5 2\nhand 3 -0.4 1\n")
    root = tmp_path / "dataset"
    command = lerobot_command(
        "lerobot-record", follower, leader, tmp_path, "--dataset.repo_id=local/movrek", f"--dataset.root={root}",
        "--dataset.push_to_hub=false", "--dataset.num_episodes=2", "--dataset.episode_time_s=2",
        "--dataset.reset_time_s=1", "--dataset.single_task=follow the hand", "--dataset.video=false",
        "--dataset.no_stamp=true", "--play_sounds=false", "--display_data=false")
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr

    dataset = LeRobotDataset("local/movrek", root=root)
    lengths = [dataset.meta.episodes[index]["length"] for index in range(2)]
    assert dataset.num_episodes == 2 and dataset.num_frames == sum(lengths)
    assert all(30 <= length <= 61 for length in lengths), lengths  # 2 s at 30 fps, fewer on a starved machine
    states = np.array([dataset[index]["observation.state"].numpy() for index in range(dataset.num_frames)])
    recorded = joint_states(tmp_path / "follower").astype(np.float32)
    # Each frame's state is one of the statuses the follower's recording holds.
    assert all(np.any(np.all(recorded == state, axis=1)) for state in states)
    assert json.loads((root / "meta/info.json").read_text())["robot_type"] == "movrek_follower"

    exported = tmp_path / "exported"
    # A loaded machine delays statuses past a frame period now and then: the values are checked here.
    done = subprocess.run([str(SCRIPTS / "movrek"), "export", "--lerobot", str(exported), "--fps", "30", "--task",
                           "follow the hand", "--allow-gaps", str(tmp_path / "follower")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    again = LeRobotDataset("local/exported", root=exported)
    assert again.num_episodes == 1 and again.num_frames >= sum(lengths)
    states = np.array([again[index]["observation.state"].numpy() for index in range(0, again.num_frames, 7)])
    assert all(np.any(np.all(recorded == state, axis=1)) for state in states)
