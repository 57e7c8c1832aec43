"""movrek-sim's cameras: each camera's frames on a loopback port of its own, in LeRobot's ZMQ camera format
(JSON with a base64 JPEG under "images"), numbered one after the other; their options and refusals."""

import base64
import json
import os
import select
import socket
import subprocess
import time

import pytest
import zmq

from movrek_testing.simulator import Simulator, simulator_path

CAMERAS = ("front", "wrist")
DEFAULT_PORTS = {"front": 5560, "wrist": 5561}


def listening_ports(pid: int) -> set[int]:
    """The TCP ports process `pid` listens on (its sockets matched against /proc/net/tcp*)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}") if os.path.exists(f"/proc/{pid}/fd/{fd}") else ""
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def jpeg_size(jpeg: bytes) -> tuple[int, int]:
    """(width, height) from a baseline JPEG's start-of-frame marker."""
    assert jpeg[:2] == b"\xff\xd8", "not a JPEG"
    at = 2
    while at < len(jpeg):
        marker, length = jpeg[at + 1], int.from_bytes(jpeg[at + 2:at + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(jpeg[at + 7:at + 9], "big"), int.from_bytes(jpeg[at + 5:at + 7], "big")
        at += 2 + length
    raise AssertionError("no start of frame")


@pytest.fixture
def subscribe():
    context = zmq.Context()
    sockets = []

    def connect(port: int) -> zmq.Socket:
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.setsockopt(zmq.RCVTIMEO, 10_000)
        sub.connect(f"tcp://127.0.0.1:{port}")
        sockets.append(sub)
        return sub

    yield connect
    for sub in sockets:
        sub.close(linger=0)
    context.term()


def test_each_camera_publishes_numbered_frames_of_its_size_on_its_own_port(start_simulator, subscribe):
    sim = start_simulator("--cameras", "front,wrist", "--camera-port", "0", "--camera-size", "320x240",
                          "--camera-fps", "20", stderr=subprocess.PIPE)
    cameras = sim.cameras()
    assert set(cameras) == set(CAMERAS) and len(set(cameras.values())) == 2
    assert listening_ports(sim.process.pid) == set(cameras.values())
    for name, port in cameras.items():
        sub = subscribe(port)
        messages = [json.loads(sub.recv()) for _ in range(10)]
        for message in messages:
            assert set(message) == {"timestamps", "images", "frames", "monotonic"}
            assert all(set(message[key]) == {name} for key in message), "one camera a port"
            assert abs(message["timestamps"][name] - time.time()) < 10
            assert abs(message["monotonic"][name] - time.monotonic()) < 10
            assert jpeg_size(base64.b64decode(message["images"][name])) == (320, 240)
        frames = [m["frames"][name] for m in messages]
        assert frames == list(range(frames[0], frames[0] + 10))
        instants = [m["monotonic"][name] for m in messages]
        assert all(later > earlier for earlier, later in zip(instants, instants[1:]))
        # Paced at the rate asked for: nine periods of 50 ms, whatever the machine's load adds.
        assert 0.3 < instants[-1] - instants[0] < 5


def test_default_cameras_use_the_documented_ports(start_simulator, subscribe):
    sim = start_simulator("--cameras", "front,wrist", stderr=subprocess.PIPE)
    assert sim.cameras() == DEFAULT_PORTS
    message = json.loads(subscribe(DEFAULT_PORTS["wrist"]).recv())
    assert jpeg_size(base64.b64decode(message["images"]["wrist"])) == (640, 480)


def test_cameras_none_opens_no_port(start_simulator):
    sim = start_simulator("--cameras", "none", stderr=subprocess.PIPE)
    time.sleep(0.5)
    assert listening_ports(sim.process.pid) == set()
    sim.stop()
    assert "camera" not in sim.process.stderr.read()


@pytest.mark.parametrize("options", [
    ["--cameras", ""], ["--cameras", "front,,wrist"], ["--cameras", "front,front"], ["--cameras", "front,"],
    ["--camera-port", "65536"], ["--camera-port", "-1"], ["--camera-port", "5560.5"],
    ["--camera-port", "65535"],  # two cameras, one port left
    ["--camera-size", "640"], ["--camera-size", "640x"], ["--camera-size", "8x480"], ["--camera-size", "640x480x3"],
    ["--camera-size", "640.5x480"], ["--camera-fps", "0"], ["--camera-fps", "121"], ["--camera-fps", "fast"],
    ["--cameras", "front,top"],  # the world has no camera top
    ["--physics", "simple", "--cameras", "front"],  # nor any world to render
])
def test_bad_camera_options_are_refused_with_the_usage(options):
    result = subprocess.run([simulator_path(), *options], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("movrek-sim: bad option or value: ") and "usage: movrek-sim" in result.stderr


def test_a_camera_port_taken_exits_1_in_one_line_when_asked_for_and_gives_way_by_default():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([simulator_path(), "--cameras", "wrist", "--camera-port", str(port)],
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 1 and result.stdout == ""
        assert result.stderr.count("\n") == 1 and f"camera port tcp://127.0.0.1:{port}" in result.stderr
        # Without --cameras the default cameras give way and the arm runs on.
        with subprocess.Popen([simulator_path(), "--camera-port", str(port)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as sim:
            assert select.select([sim.stdout], [], [], 30)[0]
            assert sim.stdout.readline().startswith("/dev/pts/")
            sim.terminate()
            assert sim.wait(timeout=10) == 0
            assert sim.stderr.read().startswith(f"movrek-sim: cameras off: camera port tcp://127.0.0.1:{port}")
