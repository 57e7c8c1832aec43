"""The arm in LeRobot: lerobot-record's loop with our robot and leader beside the same loop with no
robot calls (the floor), and `movrek export` of a long recording beside reading it with rosbags.

    .venv-lerobot/bin/python bench/lerobot/lerobot_bench.py [--seconds 20] [--turns 2] [--export-seconds 60]

Record: LeRobot's own record_loop at its default 30 fps, writing a LeRobotDataset, with the
movrek_follower robot and the movrek_leader teleoperator on two virtual arms; the floor runs the
same loop with a robot and a teleoperator that return at once (LeRobot ships no mock robot). The
achieved rate is the steps over the time between the first and the last; the step time is
get_observation + send_action. Needs LeRobot and movrek.Servo; without them only the export runs.

Export: a recording of that many seconds (ArmStatus at 500 Hz, MIT set-points at 1 kHz) exported at
30 fps, beside reading every message of the same recording's bag with rosbags (the floor: what any
reader of the folder pays). Figures follow the machine's load.
"""

import argparse
import logging
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

import movrek  # noqa: E402
from movrek_testing.recordings import timed, write_recording  # noqa: E402

FPS = 30


def percentiles(values_s: list[float]) -> str:
    p50, p99 = np.percentile(np.array(values_s) * 1e3, [50, 99])
    return f"p50 {p50:6.2f} ms  p99 {p99:6.2f} ms"


def record_turn(robot, teleop, seconds: float, root: Path) -> tuple[float, list[float]]:
    """LeRobot's record_loop for `seconds`: the achieved rate, and each step's robot time."""
    from lerobot.utils.feature_utils import hw_to_dataset_features
    from lerobot.datasets.lerobot_dataset import LeRobotDataset
    from lerobot.processor import make_default_processors
    from lerobot.scripts.lerobot_record import record_loop

    step_starts, step_times = [], []
    get_observation, send_action = robot.get_observation, robot.send_action

    def timed_observation():
        step_starts.append(time.perf_counter())
        return get_observation()

    def timed_action(action):
        sent = send_action(action)
        step_times.append(time.perf_counter() - step_starts[-1])
        return sent

    robot.get_observation, robot.send_action = timed_observation, timed_action
    features = {**hw_to_dataset_features(robot.action_features, "action"),
                **hw_to_dataset_features(robot.observation_features, "observation")}
    dataset = LeRobotDataset.create("local/bench", FPS, features, root=root, robot_type=robot.name, use_videos=False)
    teleop_processor, robot_processor, observation_processor = make_default_processors()
    try:
        record_loop(robot, {"exit_early": False, "rerecord_episode": False, "stop_recording": False}, FPS,
                    teleop_processor, robot_processor, observation_processor, dataset=dataset, teleop=teleop,
                    control_time_s=seconds, single_task="bench")
        dataset.save_episode()
        dataset.finalize()
    finally:
        robot.get_observation, robot.send_action = get_observation, send_action
    rate = (len(step_starts) - 1) / (step_starts[-1] - step_starts[0])
    return rate, step_times


def null_devices():
    """A robot and a teleoperator with our keys that do nothing: the loop's own cost."""
    from lerobot.robots.robot import Robot
    from lerobot.teleoperators.teleoperator import Teleoperator

    from movrek.recording.lerobot_dataset import MOTOR_KEYS

    features = dict.fromkeys(MOTOR_KEYS, float)
    values = dict.fromkeys(MOTOR_KEYS, 0.0)

    class NullDevice:  # what LeRobot asks of both, doing nothing
        is_connected = is_calibrated = True

        def __init__(self):
            pass

        def connect(self, calibrate=True): ...
        def calibrate(self): ...
        def configure(self): ...
        def disconnect(self): ...

    class NullRobot(NullDevice, Robot):
        name = "null"
        observation_features = action_features = features

        def get_observation(self):
            return dict(values)

        def send_action(self, action):
            return action

    class NullTeleop(NullDevice, Teleoperator):
        name = "null"
        action_features = features
        feedback_features = {}

        def send_feedback(self, feedback): ...
        def get_action(self):
            return dict(values)

    return NullRobot(), NullTeleop()


def bench_record(seconds: float, turns: int, folder: Path) -> None:
    try:
        from lerobot.robots import RobotConfig, make_robot_from_config
        from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
        from lerobot.utils.import_utils import register_third_party_plugins
    except ImportError:
        print("record: skipped, LeRobot not installed (run this with .venv-lerobot/bin/python)")
        return
    if not hasattr(movrek, "Servo"):
        print("record: skipped, movrek.Servo not available")
        return
    import datasets
    from movrek_testing.simulator import Simulator

    datasets.disable_progress_bars()
    register_third_party_plugins()
    arms = [Simulator(), Simulator()]
    try:
        robot = make_robot_from_config(RobotConfig.get_choice_class("movrek_follower")(
            port=arms[0].device, calibration_dir=folder))
        teleop = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class("movrek_leader")(
            port=arms[1].device, calibration_dir=folder))
        robot.connect()
        teleop.connect()
        floor_robot, floor_teleop = null_devices()
        print(f"record: LeRobot's record_loop at {FPS} fps, {turns} turns of {seconds:g} s each, alternating")
        for turn in range(turns):
            rate, steps = record_turn(floor_robot, floor_teleop, seconds, folder / f"floor{turn}")
            print(f"  no robot calls (floor)  {rate:6.2f} steps/s  get_observation + send_action {percentiles(steps)}")
            rate, steps = record_turn(robot, teleop, seconds, folder / f"movrek{turn}")
            print(f"  movrek_follower         {rate:6.2f} steps/s  get_observation + send_action {percentiles(steps)}")
        teleop.disconnect()
        robot.disconnect()
    finally:
        for arm in arms:
            arm.stop()


def bench_export(seconds: float, folder: Path) -> None:
    from rosbags.rosbag2 import Reader
    from rosbags.typesys import Stores, get_typestore

    from movrek.recording.episode import read_episode
    from movrek.recording.lerobot_dataset import write_dataset

    t0 = 1_700_000_000_000_000_000
    status_ns = t0 + np.arange(0, int(seconds * 1e9), 2_000_000)
    command_ns = t0 + np.arange(500_000, int(seconds * 1e9), 1_000_000)
    wave = np.sin(np.arange(len(status_ns))[:, None] / 500 * np.arange(1, 7))
    recording = write_recording(
        folder / "recording",
        timed("arm_status", status_ns, mode=1, q=wave, gripper_q=wave[:, 0]),
        timed("mit_command", command_ns, q=np.repeat(wave, 2, axis=0)[: len(command_ns)], kp=40),
        timed("gripper_command", command_ns, q=0.1),
    )
    typestore = get_typestore(Stores.ROS2_JAZZY)
    print(f"export: a {seconds:g} s recording, {len(status_ns)} ArmStatus at 500 Hz and {len(command_ns)} "
          f"MIT set-points at 1 kHz, at {FPS} fps")
    for turn in range(3):
        started = time.perf_counter()
        with Reader(recording) as reader:
            count = sum(1 for connection, _, data in reader.messages()
                        if typestore.deserialize_cdr(data, connection.msgtype))
        floor = time.perf_counter() - started
        started = time.perf_counter()
        episode = read_episode(recording, FPS)
        write_dataset(folder / f"dataset{turn}", [episode], FPS, "bench")
        export = time.perf_counter() - started
        print(f"  rosbags reads the bag's {count} messages (floor) {floor:6.2f} s   "
              f"movrek export ({len(episode)} frames) {export:6.2f} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="per record turn (default 20)")
    parser.add_argument("--turns", type=int, default=2, help="record turns of each, alternating (default 2)")
    parser.add_argument("--export-seconds", type=float, default=60.0, help="the exported recording's length")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # LeRobot's warnings (no video decoder here) between the figures
    folder = Path(tempfile.mkdtemp(prefix="lerobot_bench"))
    try:
        bench_export(args.export_seconds, folder)
        bench_record(args.seconds, args.turns, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
