"""Red stays red: a frame with a pure red patch, from a V4L2 camera (OpenCV's BGR, through the stand-in
for VideoCapture) and from a ZMQ camera in LeRobot's format (red and blue swapped in its JPEGs, as the
virtual arm's and LeRobot's own server send them), decodes red from the recorded JPEG where that is
in the usual order, and from the `movrek export --lerobot` video and its statistics for every source;
the Recorder says on each camera's channel which order its JPEGs hold."""

import json
import subprocess
import time

import av
import cv2
import numpy as np
import pytest
from movrek_testing.polling import wait_until
from movrek_testing.recordings import write_recording
from test_cameras import FakeCapture, zmq_message
from test_export import MS, T0, export, mit, statuses

import movrek
from movrek.cameras.sources import SyntheticSource, V4l2Source, ZmqSource
from movrek.recording.episode import camera_frames

WIDTH, HEIGHT = 64, 48
RED = (0, 0, 255)  # in OpenCV's order: blue, green, red


def red_patch_bgr() -> np.ndarray:
    """Grey, with a pure red patch over its top left quarter."""
    image = np.full((HEIGHT, WIDTH, 3), 128, np.uint8)
    image[: HEIGHT // 2, : WIDTH // 2] = RED
    return image


def patch(rgb: np.ndarray) -> np.ndarray:
    """The patch's mean red, green, blue, away from its edges."""
    return rgb[HEIGHT // 8 : HEIGHT * 3 // 8, WIDTH // 8 : WIDTH * 3 // 8].mean(axis=(0, 1))


def assert_red(rgb: np.ndarray) -> None:
    red, _, blue = patch(rgb)
    assert red > 200 and blue < 60, f"the red patch is {patch(rgb).round()} (r, g, b)"


def mjpg_camera_jpeg() -> bytes:
    """What a V4L2 camera's MJPG stream carries: a JPEG in the usual order."""
    return cv2.imencode(".jpg", red_patch_bgr(), [cv2.IMWRITE_JPEG_QUALITY, 95])[1].tobytes()


def lerobot_zmq_jpeg() -> bytes:
    """What LeRobot's camera server (and the virtual arm) sends: RGB pixels handed to OpenCV's BGR encoder."""
    rgb = cv2.cvtColor(red_patch_bgr(), cv2.COLOR_BGR2RGB)
    return cv2.imencode(".jpg", rgb, [cv2.IMWRITE_JPEG_QUALITY, 95])[1].tobytes()


def v4l2_frame(fourcc: str) -> bytes:
    delivered = np.frombuffer(mjpg_camera_jpeg(), np.uint8).reshape(1, -1) if fourcc == "MJPG" else red_patch_bgr()
    source = V4l2Source("v4l2:/dev/video0", "/dev/video0",
                        capture=lambda: FakeCapture([delivered], fourcc=fourcc, size=(WIDTH, HEIGHT)))
    source.open()
    try:
        return source.read().jpeg
    finally:
        source.close()


def zmq_frame() -> bytes:
    return ZmqSource("zmq://127.0.0.1:1/front", "127.0.0.1", 1, "front").frame_of(
        zmq_message("front", lerobot_zmq_jpeg(), wall=1.0e9, monotonic=5.0, frame=0), 0).jpeg


@pytest.mark.parametrize("fourcc", ["MJPG", "YUYV"])
def test_a_v4l2_camera_s_recorded_jpeg_shows_red_as_red(fourcc):
    assert not V4l2Source.swapped_red_blue
    assert_red(cv2.cvtColor(cv2.imdecode(np.frombuffer(v4l2_frame(fourcc), np.uint8), cv2.IMREAD_COLOR),
                                      cv2.COLOR_BGR2RGB))


def test_only_the_zmq_format_s_jpegs_hold_red_and_blue_swapped():
    assert ZmqSource.swapped_red_blue and not SyntheticSource.swapped_red_blue
    # Kept as sent: an ordinary decoder shows the red patch blue.
    shown = cv2.cvtColor(cv2.imdecode(np.frombuffer(zmq_frame(), np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
    red, _, blue = patch(shown)
    assert blue > 200 and red < 60


@pytest.mark.parametrize("make_jpeg, swapped", [
    (lambda: v4l2_frame("MJPG"), False),
    (lambda: v4l2_frame("YUYV"), False),
    (zmq_frame, True),
], ids=["v4l2 mjpg", "v4l2 pixels", "zmq"])
def test_the_exported_video_and_its_statistics_show_red_as_red(tmp_path, make_jpeg, swapped):
    jpeg = make_jpeg()
    frames = [(T0 + round(t * MS), WIDTH, HEIGHT, jpeg) for t in np.arange(0, 500, 50)]
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 501, 2)), mit([0]),
                                cameras={"front": frames}, swapped_red_blue=("front",) if swapped else ())
    root = tmp_path / "dataset"
    done = export(root, 20, recording)
    assert done.returncode == 0, done.stderr
    with av.open(str(root / "videos/observation.images.front/chunk-000/file-000.mp4")) as container:
        for frame in container.decode(container.streams.video[0]):
            assert_red(frame.to_ndarray(format="rgb24"))
    mean = np.asarray(json.loads((root / "meta/stats.json").read_text())["observation.images.front"]["mean"]).ravel()
    assert mean[0] > mean[2] + 0.1, f"the statistics' mean (r, g, b) {mean.round(3)}: a quarter red, the rest grey"


def test_the_recorder_says_which_camera_s_jpegs_hold_red_and_blue_swapped(start_simulator, connect, tmp_path):
    sim = start_simulator("--cameras", "front", "--camera-port", "0", "--camera-size", "160x120", "--camera-fps", "10",
                          stderr=subprocess.PIPE)
    port = sim.cameras()["front"]
    arm = connect(sim.device)
    assert wait_until(arm.is_connected)
    folder = tmp_path / "run"
    with movrek.Recorder(arm, folder, cameras={"seen": f"zmq://127.0.0.1:{port}/front", "drawn": "synthetic:10"}):
        time.sleep(1.5)
    notes: list[str] = []
    flags = {camera.name: camera.swapped_red_blue for camera in camera_frames(folder, notes)}
    assert flags == {"seen": True, "drawn": False}
