"""--camera NAME=SOURCE: each camera's frames on /camera/NAME/image/compressed (the JPEG as the source
sent it) and /camera/NAME/camera_info, with frame_id NAME and the capture stamp, as recordings hold
them; against the virtual arm's ZMQ cameras and a ZMQ publisher the test plays (stamps, repeats, bad
messages, silence); sources the bridge does not read are refused."""

import base64
import json
import subprocess
import time

import cv2
import numpy as np
import pytest
import zmq
from conftest import wait_for_sample

from movrek_testing.bridge_process import bridge_path
from movrek_testing.camera_publisher import publisher  # noqa: F401  (a fixture)
from movrek_testing.ros2_types import CameraInfo, CompressedImage


def image_topic(name: str) -> str:
    return f"rt/camera/{name}/image/compressed"


def info_topic(name: str) -> str:
    return f"rt/camera/{name}/camera_info"


def stamp_ns(message) -> int:
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec


def taken(reader, seconds: float) -> list:
    samples, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        samples += reader.take(N=10_000)
        time.sleep(0.01)
    return samples


def test_the_virtual_arms_cameras_come_as_sent_with_their_capture_stamps(start_simulator, start_bridge, dds, domain):
    sim = start_simulator("--cameras", "front,wrist", "--camera-port", "0", "--camera-size", "320x240",
                          "--camera-fps", "15", stderr=subprocess.PIPE)
    ports = sim.cameras()
    # Our own subscriber beside the bridge: what the simulator sent, by frame number.
    context = zmq.Context()
    own = context.socket(zmq.SUB)
    own.setsockopt(zmq.SUBSCRIBE, b"")
    own.setsockopt(zmq.RCVTIMEO, 100)
    own.connect(f"tcp://127.0.0.1:{ports['wrist']}")
    # "top" shows the wrist camera: the topic takes NAME, the message's key is the source's.
    start_bridge(sim.device, domain, "--camera", f"front=zmq://127.0.0.1:{ports['front']}/front",
                 "--camera", f"top=zmq://127.0.0.1:{ports['wrist']}/wrist")
    images = {name: dds.reader(image_topic(name), CompressedImage) for name in ("front", "top")}
    infos = {name: dds.reader(info_topic(name), CameraInfo) for name in ("front", "top")}
    assert wait_for_sample(images["top"]) is not None, "no image from the wrist camera"
    sent, wall_minus_monotonic = {}, time.time() - time.monotonic()
    end = time.monotonic() + 3
    while time.monotonic() < end:
        try:
            message = json.loads(own.recv())
        except zmq.Again:
            continue
        # A still scene renders the same JPEG frame after frame: each image's capture instants.
        sent.setdefault(base64.b64decode(message["images"]["wrist"]), []).append(message["monotonic"]["wrist"])
    own.close(linger=0)
    context.term()
    received = {name: reader.take(N=10_000) for name, reader in images.items()}
    information = {name: reader.take(N=10_000) for name, reader in infos.items()}

    for name in ("front", "top"):
        assert len(received[name]) >= 10, f"{name}: {len(received[name])} frames in 3 s at 15 fps"
        assert all(m.format == "jpeg" and m.header.frame_id == name for m in received[name])
        stamps = [stamp_ns(m) for m in received[name]]
        assert all(later > earlier for earlier, later in zip(stamps, stamps[1:])), "a frame twice, or out of order"
        assert {(i.width, i.height, i.header.frame_id) for i in information[name]} == {(320, 240, name)}
        assert {stamp_ns(i) for i in information[name]} & set(stamps), "the info's stamps are the images'"
    # Byte for byte what the simulator sent, stamped with its capture instant (on the wall clock).
    matched = [(m, sent[bytes(m.data)]) for m in received["top"] if bytes(m.data) in sent]
    assert len(matched) >= 10
    for message, instants in matched:
        wall = stamp_ns(message) / 1e9 - wall_minus_monotonic
        assert min(abs(wall - instant) for instant in instants) < 0.01, "not stamped with a capture instant of its image"
    assert not {bytes(m.data) for m in received["front"]} & set(sent), "front shows the front camera"


def jpeg(width: int, height: int) -> bytes:
    return cv2.imencode(".jpg", np.full((height, width, 3), 90, np.uint8))[1].tobytes()


def lerobot_message(camera: str, image: bytes, **fields: float) -> bytes:
    message = {"timestamps": {camera: fields.pop("wall")} if "wall" in fields else {},
               "images": {camera: base64.b64encode(image).decode()}}
    message |= {key: {camera: value} for key, value in fields.items()}
    return json.dumps(message).encode()


@pytest.mark.parametrize("fields, expected", [
    ({"monotonic": 1000.25, "wall": 1_800_000_000.5}, "monotonic"),  # movrek-sim's: its monotonic instant
    ({"wall": 1_800_000_000.5}, "wall"),  # LeRobot's own server: its wall-clock stamp
    ({}, "receipt"),  # neither: when the bridge received it
], ids=["monotonic", "wall", "receipt"])
def test_the_stamp_is_the_capture_instant_the_source_gives(start_simulator, start_bridge, dds, domain, publisher,
                                                           fields, expected):
    socket, port = publisher
    sim = start_simulator()
    bridge = start_bridge(sim.device, domain, "--camera", f"side=zmq://127.0.0.1:{port}/cam")
    reader = dds.reader(image_topic("side"), CompressedImage)
    image = jpeg(64, 48)
    wall_minus_monotonic = time.time() - time.monotonic()

    def one() -> None:
        socket.send(lerobot_message("cam", image, **fields))

    bridge_samples = []
    deadline = time.monotonic() + 10
    while not bridge_samples and time.monotonic() < deadline:  # until the bridge's socket has joined
        one()
        bridge_samples = taken(reader, 0.2)
    assert bridge_samples, "no image published"
    sample = bridge_samples[0]
    assert bytes(sample.data) == image
    truth = {"monotonic": 1000.25 + wall_minus_monotonic, "wall": 1_800_000_000.5, "receipt": time.time()}[expected]
    assert stamp_ns(sample) / 1e9 == pytest.approx(truth, abs=0.05 if expected != "receipt" else 15)
    assert not any("skipped" in line for line in bridge.log)


def test_repeats_are_not_published_and_bad_messages_are_said_once(start_simulator, start_bridge, dds, domain,
                                                                 publisher):
    socket, port = publisher
    sim = start_simulator()
    bridge = start_bridge(sim.device, domain, "--camera", f"side=zmq://127.0.0.1:{port}/cam")
    reader = dds.reader(image_topic("side"), CompressedImage)
    image = jpeg(32, 32)
    deadline = time.monotonic() + 10
    while not taken(reader, 0.1):  # frame 0 until the bridge's socket has joined
        assert time.monotonic() < deadline, "no image published"
        socket.send(lerobot_message("cam", image, frames=0, monotonic=1.0))
    for message in [lerobot_message("cam", image, frames=0, monotonic=1.0),  # a repeat
                    b"not json", lerobot_message("other", image, frames=1, monotonic=2.0),  # another camera's
                    lerobot_message("cam", b"not a jpeg", frames=2, monotonic=3.0),
                    lerobot_message("cam", image, frames=3, monotonic=4.0)]:
        socket.send(message)
    published = taken(reader, 1.0)
    assert len(published) == 1, "the repeat, or a message skipped, was published"
    assert stamp_ns(published[0]) / 1e9 == pytest.approx(4.0 + time.time() - time.monotonic(), abs=0.05)
    assert len([line for line in bridge.log if "skipped" in line]) == 1


def test_a_silent_camera_is_said_and_the_arm_is_bridged_all_the_same(start_simulator, start_bridge, domain, publisher):
    _, port = publisher  # bound, never sending
    sim = start_simulator()
    bridge = start_bridge(sim.device, domain, "--camera", f"side=zmq://127.0.0.1:{port}/cam")
    line = bridge.wait_for_log("no frame for 2 s")
    assert line == f"movrek-bridge: camera side (zmq://127.0.0.1:{port}/cam): no frame for 2 s; still waiting for it"


@pytest.mark.parametrize("camera, why", [
    ("front=v4l2:/dev/video0", "the bridge reads zmq:// cameras only; v4l2 cameras are movrek record's"),
    ("front=synthetic:30", "the bridge reads zmq:// cameras only; synthetic cameras are movrek record's"),
    ("front=rtsp://camera/1", "unknown kind of camera"),
    ("front=zmq://127.0.0.1/front", "give zmq://HOST:PORT/CAMERA"),
    ("front=zmq://127.0.0.1:99999/front", "give zmq://HOST:PORT/CAMERA"),
    ("front=zmq://127.0.0.1:5560/", "give zmq://HOST:PORT/CAMERA"),
    ("zmq://127.0.0.1:5560/front", "give NAME=SOURCE"),
    ("front-left=zmq://127.0.0.1:5560/front", "give NAME=SOURCE"),
])
def test_sources_the_bridge_does_not_read_are_refused(camera, why):
    result = subprocess.run([bridge_path(), "--device", "/dev/null", "--camera", camera], capture_output=True,
                            text=True, timeout=10)
    assert result.returncode == 2
    assert result.stderr.startswith(f"movrek-bridge: bad option or value: --camera {camera} ({why}")
    assert "usage: movrek-bridge" in result.stderr


def test_a_camera_name_given_twice_is_refused():
    result = subprocess.run([bridge_path(), "--device", "/dev/null", "--camera", "a=zmq://127.0.0.1:5560/front",
                             "--camera", "a=zmq://127.0.0.1:5561/wrist"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and "(camera a named twice)" in result.stderr
