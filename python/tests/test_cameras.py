"""Camera sources: the source strings, the counting of repeated and missing frames, each back-end
(V4L2 through a stand-in for OpenCV's VideoCapture: no camera exists on the test machines), and
the capture process end to end with synthetic and ZMQ cameras."""

import base64
import json
import os
import signal
import threading
import time

import cv2
import numpy as np
import pytest
from movrek_testing.camera_publisher import publisher  # noqa: F401  (a fixture)

from movrek.cameras import CameraError, Cameras, FrameCounter, FrameRecords, find_cameras, parse_camera_option
from movrek.cameras.frames import FRAME, HEADER
from movrek.cameras.sources import (RawFrame, SyntheticSource, V4l2Source, ZmqSource, counter_image, parse_source,
                                    read_counter)


@pytest.mark.parametrize("text, kind, attributes", [
    ("synthetic:30", SyntheticSource, {"fps": 30.0, "size": (640, 480)}),
    ("synthetic:12.5?size=320x240", SyntheticSource, {"fps": 12.5, "size": (320, 240)}),
    ("zmq://127.0.0.1:5560/front", ZmqSource, {"host": "127.0.0.1", "port": 5560, "name": "front"}),
    ("v4l2:/dev/video0", V4l2Source, {"path": "/dev/video0", "size": None, "fps": None}),
    ("v4l2:/dev/video2?size=1280x720&fps=60", V4l2Source, {"path": "/dev/video2", "size": (1280, 720), "fps": 60.0}),
])
def test_a_source_string_names_its_camera(text, kind, attributes):
    source = parse_source(text)
    assert isinstance(source, kind) and source.text == text
    assert {key: getattr(source, key) for key in attributes} == attributes


@pytest.mark.parametrize("text, says", [
    ("webcam", "give synthetic:FPS"),
    ("usb:/dev/video0", "unknown kind 'usb'"),
    ("synthetic:0", "above 0"),
    ("synthetic:fast", "above 0"),
    ("synthetic:30?size=big", "WIDTHxHEIGHT"),
    ("synthetic:30?colour=red", "unknown option colour"),
    ("zmq://127.0.0.1/front", "zmq://HOST:PORT/NAME"),
    ("zmq://127.0.0.1:5560", "zmq://HOST:PORT/NAME"),
    ("v4l2:", "v4l2:/dev/videoN"),
])
def test_a_bad_source_string_says_what_is_wrong(text, says):
    with pytest.raises(ValueError, match=says):
        parse_source(text)


def test_the_camera_option_is_a_name_and_a_source():
    assert parse_camera_option("front=zmq://127.0.0.1:5560/front") == ("front", "zmq://127.0.0.1:5560/front")
    for bad in ("zmq://127.0.0.1:5560/front", "my cam=synthetic:30", "=synthetic:30"):
        with pytest.raises(ValueError, match="NAME=SOURCE"):
            parse_camera_option(bad)
    with pytest.raises(ValueError, match="above 0"):
        parse_camera_option("front=synthetic:-1")


MS = 1_000_000


@pytest.mark.parametrize("fps, frames, delivered_seqs, duplicated, dropped", [
    # numbered frames: a gap is dropped frames, a number again is a duplicate
    (30, [(0, 0), (1, 33), (2, 66), (5, 166)], [0, 1, 2, 5], 0, 2),
    (30, [(0, 0), (1, 33), (1, 33), (2, 66)], [0, 1, None, 2], 1, 0),
    # no numbers (V4L2): capture instants more than 1.5 periods apart; the same instant repeated
    (30, [(None, 0), (None, 33), (None, 100), (None, 133)], [0, 1, 3, 4], 0, 1),
    (30, [(None, 0), (None, 33), (None, 33), (None, 45)], [0, 1, None, 2], 1, 0),
    # a camera delivering 25 fps into a 30 fps format: one in six missing, counted
    (30, [(None, round(i * 40)) for i in range(7)], [0, 1, 2, 4, 5, 6, 7], 0, 1),
])
def test_repeated_and_missing_frames_are_counted(fps, frames, delivered_seqs, duplicated, dropped):
    counter = FrameCounter(fps)
    seqs = [counter.accept(RawFrame(b"", instant * MS, number)) for number, instant in frames]
    assert seqs == delivered_seqs
    assert (counter.duplicated, counter.dropped) == (duplicated, dropped)


def test_a_camera_without_a_rate_is_judged_by_its_usual_interval():
    counter = FrameCounter(0.0)
    seqs = [counter.accept(RawFrame(b"", instant * 20 * MS)) for instant in [0, 1, 2, 3, 4, 5, 6, 9, 10]]
    assert seqs == [0, 1, 2, 3, 4, 5, 6, 9, 10] and counter.dropped == 2


def test_frame_records_are_whole_however_the_pipe_cuts_them():
    records = b"".join(HEADER.pack(FRAME, camera, 64, 48, len(jpeg), 1000 + seq, seq) + jpeg
                       for camera, seq, jpeg in [(0, 0, b"\xff\xd8one"), (1, 0, b"\xff\xd8two!"), (0, 1, b"")])
    for piece in (1, 7, len(records)):
        parser = FrameRecords()
        got = [frame for start in range(0, len(records), piece) for frame in parser.add(records[start:start + piece])]
        assert got == [(0, 0, 1000, 64, 48, b"\xff\xd8one"), (1, 0, 1000, 64, 48, b"\xff\xd8two!"),
                       (0, 1, 1001, 64, 48, b"")]


def test_synthetic_frames_are_paced_on_the_monotonic_clock_and_show_their_number():
    now = [5_000_000_000]
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        now[0] += round(seconds * 1e9)

    source = SyntheticSource("synthetic:25?size=320x240", 25, (320, 240), clock=lambda: now[0], sleep=sleep)
    assert source.open().width == 320
    frames = [source.read() for _ in range(4)]
    assert [f.capture_ns - 5_000_000_000 for f in frames] == [0, 40 * MS, 80 * MS, 120 * MS]
    assert [f.number for f in frames] == [0, 1, 2, 3] and len(slept) == 3
    for frame in frames:
        image = cv2.imdecode(np.frombuffer(frame.jpeg, np.uint8), cv2.IMREAD_COLOR)
        assert image.shape == (240, 320, 3) and read_counter(image) == frame.number
    assert read_counter(counter_image(54321, 640, 480)) == 54321


def zmq_message(name, jpeg, wall=None, monotonic=None, frame=None):
    message = {"timestamps": {name: wall} if wall is not None else {}, "images": {name: base64.b64encode(jpeg).decode()}}
    if frame is not None:
        message.update(frames={name: frame}, monotonic={name: monotonic})
    return json.dumps(message).encode()


def test_a_zmq_frame_takes_the_monotonic_capture_field_else_the_wall_stamp_converted():
    source = ZmqSource("zmq://127.0.0.1:1/front", "127.0.0.1", 1, "front")
    ours = source.frame_of(zmq_message("front", b"JPEG", wall=1.0e9, monotonic=123.25, frame=7), 0)
    assert (ours.jpeg, ours.capture_ns, ours.number) == (b"JPEG", 123_250_000_000, 7)
    wall = time.time() - 0.5  # LeRobot's own server: a wall-clock stamp only
    lerobots = source.frame_of(zmq_message("front", b"JPEG", wall=wall), 0)
    assert lerobots.number is None
    assert abs(lerobots.capture_ns - (time.monotonic_ns() - 500 * MS)) < 50 * MS
    with pytest.raises(CameraError, match="zmq://127.0.0.1:1/front: a message without an image named 'front'"):
        source.frame_of(zmq_message("wrist", b"JPEG", wall=wall), 0)


class FakeCapture:
    """OpenCV's VideoCapture as a V4L2 camera shows itself: properties, grab/retrieve, the
    buffer's time in CAP_PROP_POS_MSEC."""

    def __init__(self, frames, fourcc="MJPG", size=(640, 480), opened=True, buffer_ms=None):
        self.frames, self.opened, self.buffer_ms = list(frames), opened, buffer_ms
        self.props = {cv2.CAP_PROP_FOURCC: float(int.from_bytes(fourcc.encode(), "little")),
                      cv2.CAP_PROP_FRAME_WIDTH: size[0], cv2.CAP_PROP_FRAME_HEIGHT: size[1], cv2.CAP_PROP_FPS: 30.0}
        self.settings = []
        self.released = False

    def isOpened(self):
        return self.opened

    def set(self, prop, value):
        self.settings.append((prop, value))
        if prop in (cv2.CAP_PROP_FRAME_WIDTH, cv2.CAP_PROP_FRAME_HEIGHT, cv2.CAP_PROP_FPS):
            return False  # a camera that keeps its own format
        return True

    def get(self, prop):
        if prop == cv2.CAP_PROP_POS_MSEC:
            return self.buffer_ms() if self.buffer_ms else 0.0
        return self.props[prop]

    def grab(self):
        return bool(self.frames)

    def retrieve(self):
        return True, self.frames.pop(0)

    def release(self):
        self.released = True


def test_a_v4l2_camera_s_jpeg_is_kept_as_sent_and_stamped_by_the_driver():
    jpeg = cv2.imencode(".jpg", counter_image(3, 64, 48))[1]
    buffer_ms = lambda: time.monotonic_ns() / 1e6 - 12.0  # the driver filled the buffer 12 ms ago
    fake = FakeCapture([jpeg.reshape(1, -1)], buffer_ms=buffer_ms)
    source = V4l2Source("v4l2:/dev/video0", "/dev/video0", capture=lambda: fake)
    assert source.open().width == 640
    assert (cv2.CAP_PROP_CONVERT_RGB, 0) in fake.settings  # no decode: the camera's bytes
    frame = source.read()
    assert frame.jpeg == jpeg.tobytes() and frame.number is None
    assert 10 * MS < time.monotonic_ns() - frame.capture_ns < 500 * MS
    source.close()
    assert fake.released


def test_a_v4l2_camera_without_mjpg_is_encoded_once_and_stamped_at_grab():
    pixels = counter_image(9, 64, 48)
    fake = FakeCapture([pixels], fourcc="YUYV", buffer_ms=lambda: 12345.0)  # not the monotonic clock: ignored
    source = V4l2Source("v4l2:/dev/video1", "/dev/video1", capture=lambda: fake)
    source.open()
    assert (cv2.CAP_PROP_CONVERT_RGB, 0) not in fake.settings
    before = time.monotonic_ns()
    frame = source.read()
    assert before <= frame.capture_ns <= time.monotonic_ns()
    assert read_counter(cv2.imdecode(np.frombuffer(frame.jpeg, np.uint8), cv2.IMREAD_COLOR)) == 9


@pytest.mark.parametrize("fake, size, message", [
    (FakeCapture([], opened=False), None, "v4l2:/dev/video0: cannot open /dev/video0"),
    (FakeCapture([]), (1280, 720), "v4l2:/dev/video0: asked for 1280x720, it gives 640x480"),
])
def test_a_v4l2_camera_that_cannot_give_its_format_is_one_error_naming_it(fake, size, message):
    with pytest.raises(CameraError, match=message):
        V4l2Source("v4l2:/dev/video0", "/dev/video0", size, capture=lambda: fake).open()


def test_a_v4l2_camera_that_stops_giving_frames_is_dead():
    source = V4l2Source("v4l2:/dev/video0", "/dev/video0", capture=lambda: FakeCapture([]), dead_after_s=0.05)
    source.open()
    with pytest.raises(CameraError, match="camera v4l2:/dev/video0: no frame for 0.05 s"):
        source.read()


def decoded_counters(frames):
    return [read_counter(cv2.imdecode(np.frombuffer(f.jpeg, np.uint8), cv2.IMREAD_COLOR)) for f in frames]


def read_for(cameras, seconds):
    frames, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        frames += cameras.read()
    return frames


def test_two_synthetic_cameras_hand_over_every_frame_in_order_with_its_capture_instant():
    with Cameras({"front": "synthetic:30", "wrist": "synthetic:15?size=320x240"}) as cameras:
        assert cameras.formats["wrist"] == {"source": "synthetic:15?size=320x240", "width": 320, "height": 240,
                                            "fps": 15.0}
        frames = read_for(cameras, 1.5)
        stats = cameras.stop()
    for name, fps, width in (("front", 30, 640), ("wrist", 15, 320)):
        mine = [f for f in frames if f.camera == name]
        assert len(mine) >= fps  # generous: a loaded machine
        assert [f.seq for f in mine] == list(range(len(mine))) == decoded_counters(mine)
        assert {f.width for f in mine} == {width}
        intervals = np.diff([f.capture_ns for f in mine])
        assert np.allclose(intervals, 1e9 / fps, atol=1e6)
        assert stats[name]["duplicated"] == stats[name]["dropped"] == 0
        assert stats[name]["delivered"] >= len(mine)


def test_a_camera_that_cannot_be_opened_is_one_error_naming_it():
    with pytest.raises(CameraError, match=r"camera v4l2:/dev/no-such-video: cannot open /dev/no-such-video"):
        Cameras({"front": "synthetic:30", "side": "v4l2:/dev/no-such-video"}).start()


def test_a_zmq_camera_s_gaps_and_repeats_are_counted_and_its_death_named(publisher):
    socket, port = publisher
    jpeg = cv2.imencode(".jpg", counter_image(0, 64, 48))[1].tobytes()
    stop = threading.Event()

    def publish():  # at 100 Hz frames 0 ... 49, 49 again, 51 ... until stopped, then silence
        numbers = iter(list(range(50)) + [49] + list(range(51, 100000)))
        while not stop.is_set():
            number = next(numbers)
            socket.send(zmq_message("front", jpeg, wall=time.time(), monotonic=time.monotonic(), frame=number))
            time.sleep(0.01)

    thread = threading.Thread(target=publish)
    thread.start()
    text = f"zmq://127.0.0.1:{port}/front"
    try:
        cameras = Cameras({"front": text})
        cameras.start()
        frames = read_for(cameras, 1.0)
    finally:
        stop.set()
        thread.join()
    time.sleep(2.5)  # the camera falls silent: dead after 2 s
    with pytest.raises(CameraError, match=f"camera {text}: no frame for 2 s"):
        cameras.stop()
    # The camera joined before frame 49 (its first frame opened it): 49's repeat was not handed
    # over, and 50 left a gap in the sequence.
    steps = np.diff([f.seq for f in frames]).tolist()
    assert len(steps) > 60 and steps.count(2) == 1 and set(steps) == {1, 2}
    assert {f.jpeg for f in frames} == {jpeg}
    assert all(0 <= time.monotonic_ns() - f.capture_ns < 10e9 for f in frames)


def test_cameras_found_are_listed_with_whether_they_open(tmp_path):
    (tmp_path / "video0").write_bytes(b"not a camera")
    (tmp_path / "video10").write_bytes(b"")
    (tmp_path / "video2").write_bytes(b"")
    found = find_cameras(str(tmp_path / "video*"))
    assert [camera["path"] for camera in found] == [str(tmp_path / name) for name in ("video0", "video2", "video10")]
    assert all(not camera["can_open"] and "cannot open" in camera["problem"] for camera in found)
    assert found[0]["source"] == f"v4l2:{tmp_path / 'video0'}"


def test_a_forked_child_does_not_keep_the_capture_running():
    cameras = Cameras({"front": "synthetic:30?size=64x48"})
    cameras.start()
    child = os.fork()
    if child == 0:  # holds whatever it inherited for a while, as a worker process would
        time.sleep(20)
        os._exit(0)
    try:
        stopped = threading.Thread(target=cameras.stop, daemon=True)
        stopped.start()
        stopped.join(timeout=15)  # generous; without the child's copies closed, it waits for the child
        assert not stopped.is_alive()
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
