"""movrek-sim's front camera read by LeRobot's own ZMQCamera: how long after a frame reached
LeRobot's socket `async_read` hands it over, and how long after its capture.

    taskset -c 0,1 .venv-lerobot/bin/python bench/sim/lerobot_camera_bench.py [--frames 300] [MOVREK_SIM]

LeRobot is used as installed (read only). The receipt instant is taken on LeRobot's own socket: its
`recv_string` is wrapped to note the time and our frame number of every message before LeRobot
decodes it; `async_read` is then called at the camera's rate as a recording loop would. The floor is
the capture → receipt time of the same frames (render, JPEG, publish and transfer).
"""

import argparse
import os
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from lerobot.cameras.zmq import ZMQCamera, ZMQCameraConfig

REPOSITORY = Path(__file__).resolve().parents[2]
FRAME = re.compile(r'"frames": \{"front": (\d+)\}, "monotonic": \{"front": ([0-9.]+)\}')


def start_simulator(path: str) -> tuple[subprocess.Popen, int]:
    sim = subprocess.Popen([path, "--cameras", "front", "--camera-port", "0"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    while True:
        if not select.select([sim.stderr], [], [], 30)[0]:
            raise SystemExit("movrek-sim announced no camera")
        line = sim.stderr.readline()
        if line.startswith("movrek-sim: camera front "):
            return sim, int(line.split()[4].rsplit(":", 1)[1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("simulator", nargs="?",
                        default=os.environ.get("MOVREK_SIM", str(REPOSITORY / "build" / "sim" / "movrek-sim")))
    args = parser.parse_args()
    sim, port = start_simulator(args.simulator)
    camera = ZMQCamera(ZMQCameraConfig(server_address="127.0.0.1", port=port, camera_name="front"))
    try:
        camera.connect()
        received = []  # (receipt, frame, capture) of each message on LeRobot's socket
        recv_string = camera.socket.recv_string

        def noted_recv_string(*a, **k):
            text = recv_string(*a, **k)
            found = FRAME.search(text)
            received.append((time.perf_counter(), int(found[1]), float(found[2])))
            return text

        camera.socket.recv_string = noted_recv_string
        while not received:  # LeRobot's thread may be inside a receive begun before the wrapper
            camera.async_read(timeout_ms=2000)
        handed, captured, frames = [], [], []
        for _ in range(args.frames):
            frame = camera.async_read(timeout_ms=2000)
            returned = time.perf_counter()
            receipt, number, capture = received[-1]
            handed.append(returned - receipt)
            captured.append(returned - capture)
            frames.append(number)
            assert frame.shape == (480, 640, 3)
        floor = [receipt - capture for receipt, _, capture in received[-args.frames:]]
    finally:
        camera.disconnect()
        sim.terminate()
        sim.wait()

    def ms(values) -> str:
        return f"p50 {1e3 * np.percentile(values, 50):.2f}, p99 {1e3 * np.percentile(values, 99):.2f} ms"

    missed = int(np.sum(np.diff(frames) != 1))
    print(f"CPUs {sorted(os.sched_getaffinity(0))}, {args.frames} async_reads of 640x480 frames at 30 fps")
    print(f"  receipt on LeRobot's socket -> async_read returns: {ms(handed)}")
    print(f"  capture -> async_read returns: {ms(captured)}")
    print(f"  floor, capture -> receipt: {ms(floor)}")
    print(f"  frames {frames[0]}..{frames[-1]}, {missed} not one after the last")


if __name__ == "__main__":
    main()
