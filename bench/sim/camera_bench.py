"""movrek-sim's cameras: what they cost movrek-sim's CPU, and how many frames they publish.

    taskset -c 0,1 python bench/sim/camera_bench.py [--seconds 10] [--turns 3] [--frames-seconds 60]
    (after pip install .; MOVREK_SIM names another movrek-sim)

movrek-sim's user and system time (/proc) while it streams ArmStatus at its default 500 Hz to a reader
that drains its device, in alternating turns without cameras and with two 640x480 cameras at 30 fps;
then one turn with the cameras of --frames-seconds, in which a subscriber on each port counts the frames
and checks that their numbers follow one another. The tick's own lateness beside the cameras is
render_bench's (build/bench/sim/render_bench tick).
"""

import argparse
import json
import os
import select
import subprocess
import sys
import time
import tty
from pathlib import Path

import numpy as np
import zmq

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

from movrek_testing.simulator import Simulator  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
WARM_SECONDS = 2.0  # the GL context and the first frames are behind by then
CAMERAS = ["--cameras", "front,wrist", "--camera-port", "0", "--camera-size", "640x480", "--camera-fps", "30"]


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def run_turn(options: list[str], seconds: float) -> tuple[float, dict[str, list[int]]]:
    """(movrek-sim's CPU, a share of a core; the frame numbers each camera's subscriber received)."""
    sim = Simulator(*options, stderr=subprocess.PIPE)
    context = zmq.Context()
    subscribers = {}
    for name, port in sim.cameras().items():
        sub = context.socket(zmq.SUB)
        sub.setsockopt(zmq.RCVHWM, 10_000)
        sub.setsockopt(zmq.SUBSCRIBE, b"")
        sub.connect(f"tcp://127.0.0.1:{port}")
        subscribers[sub] = name
    frames = {name: [] for name in subscribers.values()}
    device = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(device)
    counting_from = time.monotonic() + WARM_SECONDS
    cpu_start = None
    while (now := time.monotonic()) < counting_from + seconds:
        if cpu_start is None and now >= counting_from:
            cpu_start = (cpu_seconds(sim.process.pid), now)
        if select.select([device], [], [], 0.005)[0]:
            os.read(device, 65536)
        for sub, name in subscribers.items():
            while True:
                try:
                    message = sub.recv(zmq.NOBLOCK)
                except zmq.Again:
                    break
                if cpu_start is not None:
                    frames[name].append(json.loads(message)["frames"][name])
    cpu = (cpu_seconds(sim.process.pid) - cpu_start[0]) / (time.monotonic() - cpu_start[1])
    for sub in subscribers:
        sub.close(linger=0)
    context.term()
    os.close(device)
    sim.stop()
    return cpu, frames


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--frames-seconds", type=float, default=60)
    args = parser.parse_args()
    print(f"CPUs {sorted(os.sched_getaffinity(0))}, LP_NUM_THREADS "
          f"{os.environ.get('LP_NUM_THREADS', 'unset (movrek-sim then sets 0)')}")
    print(f"\nmovrek-sim's CPU, streaming 500 Hz ArmStatus to a reader ({args.turns} alternating turns of "
          f"{args.seconds:.0f} s)")
    for turn in range(args.turns):
        with_cameras, _ = run_turn(CAMERAS, args.seconds)
        without, _ = run_turn(["--cameras", "none"], args.seconds)
        print(f"  turn {turn + 1}: two cameras at 30 fps {100 * with_cameras:.1f} % of a core | "
              f"no cameras (floor) {100 * without:.1f} %")
    cpu, frames = run_turn(CAMERAS, args.frames_seconds)
    print(f"\nframes over {args.frames_seconds:.0f} s at 30 fps (expected {30 * args.frames_seconds:.0f} ± 1); "
          f"movrek-sim's CPU {100 * cpu:.1f} % of a core")
    for name, numbers in frames.items():
        gaps = int(np.sum(np.diff(numbers) != 1))
        print(f"  {name}: {len(numbers)} frames, numbers {numbers[0]}..{numbers[-1]}, {gaps} not one after the last")


if __name__ == "__main__":
    main()
