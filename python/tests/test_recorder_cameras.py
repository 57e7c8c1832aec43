"""movrek.Recorder with cameras beside a 1 kHz loop on the virtual arm: every frame in the bag as
the JPEG the camera made, stamped with its capture instant, and read back by rosbags."""

import json
import re
import time

import cv2
import numpy as np
import pytest
from movrek_testing.polling import wait_until
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore

import movrek
from movrek.cameras import CameraError
from movrek.cameras.sources import read_counter
from movrek.recording.recover import recover
from movrek.recording.ros2_bag import (CAMERA_INFO_DEFINITION, CAMERA_INFO_HASH, CAMERA_INFO_TYPE,
                                       COMPRESSED_IMAGE_DEFINITION, COMPRESSED_IMAGE_HASH, COMPRESSED_IMAGE_TYPE)
from test_recorder import control_loop

TYPESTORE = get_typestore(Stores.ROS2_JAZZY)


@pytest.mark.parametrize("type_name, definition, type_hash", [
    (COMPRESSED_IMAGE_TYPE, COMPRESSED_IMAGE_DEFINITION, COMPRESSED_IMAGE_HASH),
    (CAMERA_INFO_TYPE, CAMERA_INFO_DEFINITION, CAMERA_INFO_HASH),
])
def test_the_camera_schemas_and_hashes_are_ros2s(type_name, definition, type_hash):
    from rosbags.typesys import get_types_from_msg

    ours = get_typestore(Stores.EMPTY)
    ours.register(get_types_from_msg(definition, type_name))
    assert ours.fielddefs[type_name] == TYPESTORE.fielddefs[type_name]
    assert TYPESTORE.hash_rihs01(type_name) == type_hash


def bag_messages(folder):
    with Reader(folder) as reader:
        topics = {connection.topic: (connection.msgtype, connection.msgcount) for connection in reader.connections}
        messages = [(connection.topic, stamp, TYPESTORE.deserialize_cdr(data, connection.msgtype))
                    for connection, stamp, data in reader.messages()]
    return topics, messages


def test_two_cameras_beside_a_1khz_loop_lose_no_frame(start_simulator, connect, tmp_path):
    simulator = start_simulator("--status-hz", "1000")
    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    folder = tmp_path / "run"
    cameras = {"front": "synthetic:30", "wrist": "synthetic:30"}
    with movrek.Recorder(arm, folder, cameras=cameras) as recording:
        control_loop(arm, 3.0)
    summary = recording.summary
    topics, messages = bag_messages(folder)
    assert topics["/camera/front/image/compressed"][0] == COMPRESSED_IMAGE_TYPE
    assert topics["/camera/wrist/camera_info"][0] == CAMERA_INFO_TYPE
    wall_minus_monotonic = time.time_ns() - time.monotonic_ns()
    for name, (width, height) in (("front", (640, 480)), ("wrist", (640, 480))):
        images = [(stamp, m) for topic, stamp, m in messages if topic == f"/camera/{name}/image/compressed"]
        infos = [m for topic, _, m in messages if topic == f"/camera/{name}/camera_info"]
        stats = summary["cameras"][name]
        assert stats["recorded"] == stats["delivered"] == len(images) == len(infos) >= 60  # 3 s at 30 fps, generous
        assert stats["dropped"] == stats["duplicated"] == 0
        numbers = [read_counter(cv2.imdecode(m.data, cv2.IMREAD_COLOR)) for _, m in images]
        assert numbers == list(range(len(images)))  # every frame, in order
        first = cv2.imdecode(images[0][1].data, cv2.IMREAD_COLOR)
        assert first.shape == (height, width, 3) and images[0][1].format == "jpeg"
        assert {(i.width, i.height) for i in infos} == {(width, height)}
        stamps = np.array([m.header.stamp.sec * 10**9 + m.header.stamp.nanosec for _, m in images])
        assert (stamps == [stamp for stamp, _ in images]).all()  # header and log time: the capture instant
        assert np.allclose(np.diff(stamps), 1e9 / 30, atol=1e6)  # on the camera's own grid
        assert abs(stamps[-1] - wall_minus_monotonic - time.monotonic_ns()) < 30e9
    assert summary["records"]["arm_status"] > 1000  # the arm's topics as without cameras
    # A folder whose metadata went missing gets it back with the camera topics and their types.
    (folder / "metadata.yaml").unlink()
    recover(folder)
    assert bag_messages(folder)[0] == topics


def test_a_camera_that_cannot_be_opened_makes_no_folder(simulator, connect, tmp_path):
    arm = connect(simulator.device)
    with pytest.raises(CameraError, match="camera v4l2:/dev/no-such-video: cannot open"):
        movrek.Recorder(arm, tmp_path / "run", cameras={"side": "v4l2:/dev/no-such-video"}).start()
    assert not (tmp_path / "run").exists()


def test_movrek_record_takes_cameras_and_says_what_they_recorded(simulator, tmp_path):
    from cli_run import movrek

    folder = tmp_path / "run"
    result = movrek("record", "--device", simulator.device, str(folder), "--seconds", "2", "--json",
                    "--camera", "front=synthetic:30?size=160x120", "--camera", "side=synthetic:10?size=160x120")
    assert result.returncode == 0, result.stderr
    cameras = json.loads(result.stdout)["cameras"]
    assert cameras["front"]["recorded"] >= 30 and cameras["side"]["recorded"] >= 10
    topics, _ = bag_messages(folder)
    assert topics["/camera/front/image/compressed"][1] == cameras["front"]["recorded"]
    assert topics["/camera/side/image/compressed"][1] == cameras["side"]["recorded"]


@pytest.mark.parametrize("options, says", [
    (["--camera", "side=v4l2:/dev/no-such-video"], "movrek: camera v4l2:/dev/no-such-video: cannot open /dev/no-such-video"),
    (["--camera", "a=synthetic:30", "--camera", "a=synthetic:10"], "movrek: --camera a: given twice"),
])
def test_movrek_record_with_a_bad_camera_is_one_line_and_no_folder(simulator, tmp_path, options, says):
    from cli_run import failure_line, movrek

    result = movrek("record", "--device", simulator.device, str(tmp_path / "run"), "--seconds", "1", *options)
    assert result.returncode == 1
    assert failure_line(result).startswith(says)
    assert not (tmp_path / "run").exists()


def camera_topics_of(folder):
    return {topic: count for topic, (_, count) in bag_messages(folder)[0].items() if topic.startswith("/camera/")}


def test_teleop_records_the_cameras_with_the_follower_and_freedrive_with_its_arm(start_simulator, tmp_path):
    import signal

    from cli_run import running_movrek
    from test_motion_cli import PATIENT

    leader, follower, alone = start_simulator(), start_simulator(), start_simulator()
    camera = ["--camera", "front=synthetic:20?size=160x120"]
    for argv, folder, recorded in (
        (["teleop", "--leader", leader.device, "--follower", follower.device, *PATIENT], tmp_path / "demo",
         tmp_path / "demo" / "follower"),
        (["freedrive", "--device", alone.device], tmp_path / "taught", tmp_path / "taught"),
    ):
        with running_movrek(*argv, "--record", str(folder), *camera) as command:
            assert command.stdout.readline().startswith(f"{argv[0]}: "), command.stderr.read()
            time.sleep(1.5)
            command.send_signal(signal.SIGINT)
            assert command.wait(timeout=60) == 130
            line = command.stderr.read()
        found = re.search(r"; camera front: (\d+) frames, 0 dropped, 0 duplicated", line)
        assert found, line
        assert camera_topics_of(recorded) == {"/camera/front/image/compressed": int(found.group(1)),
                                              "/camera/front/camera_info": int(found.group(1))}
    assert camera_topics_of(tmp_path / "demo" / "leader") == {}
