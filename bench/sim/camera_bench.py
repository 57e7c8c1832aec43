"""movrek-sim's cameras: what they cost the 1 kHz tick and the CPU, and how many frames they publish.

    taskset -c 0,1 python bench/sim/camera_bench.py [--seconds 10] [--turns 3] [--frames-seconds 60]
    (after pip install .; MOVREK_SIM names another movrek-sim)

Tick lateness: movrek-sim streams one ArmStatus a tick (--status-hz 1000); each carries the instant
its tick woke (timestamp_us), so a status's lateness is how far that instant lies behind its slot
on the ticker's 1 ms grid (tick_lateness says how the slot is found; the most punctual tick of the
turn is taken as on time). Turns alternate the simple
model (the floor), the physical model without cameras and with two 640x480 cameras at 30 fps.
CPU: movrek-sim's user and system time (/proc) while it streams at its default 500 Hz to a reader,
with and without cameras; with cameras, a subscriber on each port counts the frames over
--frames-seconds and checks that their numbers follow one another.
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
from movrek_testing.wire import FrameReader  # noqa: E402

ARM_STATUS = 0x6001
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
WARM_SECONDS = 2.0  # context creation and the first frames are behind by then
CAMERAS = ["--cameras", "front,wrist", "--camera-port", "0", "--camera-size", "640x480", "--camera-fps", "30"]
TICK_TURNS = {"simple model": ["--physics", "simple", "--cameras", "none"],
              "physics, no cameras": ["--cameras", "none"],
              "physics, two cameras at 30 fps": CAMERAS}


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


class Subscribers:
    """Every message of each camera's port, counted and checked for consecutive frame numbers."""

    def __init__(self, ports: dict[str, int]) -> None:
        self.context = zmq.Context()
        self.sockets = {}
        for name, port in ports.items():
            sub = self.context.socket(zmq.SUB)
            sub.setsockopt(zmq.RCVHWM, 10_000)
            sub.setsockopt(zmq.SUBSCRIBE, b"")
            sub.connect(f"tcp://127.0.0.1:{port}")
            self.sockets[sub] = name
        self.frames = {name: [] for name in ports}
        self.counting = False

    def take(self, timeout: float) -> None:
        ready = zmq.select(list(self.sockets), [], [], timeout)[0]
        for sub in ready:
            while True:
                try:
                    message = sub.recv(zmq.NOBLOCK)
                except zmq.Again:
                    break
                if self.counting:
                    name = self.sockets[sub]
                    self.frames[name].append(json.loads(message)["frames"][name])

    def close(self) -> None:
        for sub in self.sockets:
            sub.close(linger=0)
        self.context.term()


def run_turn(options: list[str], status_hz: int, seconds: float, with_cameras: bool):
    """(lateness µs of each status, CPU share of a core, frames {name: numbers} or None)."""
    sim = Simulator(*options, "--status-hz", str(status_hz), stderr=subprocess.PIPE)
    subscribers = Subscribers(sim.cameras()) if with_cameras else None
    device = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(device)
    reader = FrameReader()
    statuses = []
    start = time.monotonic()
    counting_from = start + WARM_SECONDS
    cpu_start = None
    while (now := time.monotonic()) < counting_from + seconds:
        if cpu_start is None and now >= counting_from:
            cpu_start = (cpu_seconds(sim.process.pid), now)
            if subscribers:
                subscribers.counting = True
        if subscribers:
            subscribers.take(0)
        if select.select([device], [], [], 0.005)[0]:
            for cmd, payload in reader.feed(os.read(device, 65536)):
                if cmd == ARM_STATUS and cpu_start is not None:
                    seq, stamp_us = int.from_bytes(payload[4:8], "little"), int.from_bytes(payload[8:16], "little")
                    statuses.append((seq, stamp_us))
    cpu = (cpu_seconds(sim.process.pid) - cpu_start[0]) / (time.monotonic() - cpu_start[1])
    frames = subscribers.frames if subscribers else None
    if subscribers:
        subscribers.close()
    os.close(device)
    sim.stop()
    return tick_lateness(np.array(statuses, dtype=np.int64)[:, 1]), cpu, frames


def tick_lateness(stamps_us: np.ndarray) -> np.ndarray:
    """Each status's lateness behind its tick's slot on the 1 ms grid, µs.

    A status carries the instant its tick woke; its slot is the latest one that leaves every status a slot of its
    own in order (ticks run one after another) and no status early, on the grid through the most punctual tick. After a tick late by
    more than a period the ticker runs the missed ticks at once, and the status of the next shows how late the
    first was; a stall of several periods reads up to one period short.
    """
    # The grid's phase: where the statuses' instants within the period begin, just after the widest empty arc
    # of the period's circle (a plain minimum would split a phase near the period's end in two).
    residues = np.unique(stamps_us % 1000)
    arcs = np.diff(np.append(residues, residues[0] + 1000))
    phase = residues[(np.argmax(arcs) + 1) % len(residues)]
    slots = (stamps_us - phase) // 1000
    index = np.arange(len(slots))
    # The latest slots in strictly increasing order: slot_j = min over i >= j of (slot_i - (i - j)).
    latest = np.minimum.accumulate((slots - index)[::-1])[::-1] + index
    return stamps_us - phase - latest * 1000


def percentiles(values) -> str:
    return f"p50 {np.percentile(values, 50):.0f}, p99 {np.percentile(values, 99):.0f}, max {np.max(values):.0f} µs"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--frames-seconds", type=float, default=60)
    args = parser.parse_args()
    print(f"CPUs {sorted(os.sched_getaffinity(0))}, LP_NUM_THREADS {os.environ.get('LP_NUM_THREADS', 'unset (movrek-sim then sets 0)')}")

    print(f"\ntick lateness at 1 kHz ({args.turns} alternating turns of {args.seconds:.0f} s)")
    for turn in range(args.turns):
        for name, options in TICK_TURNS.items():
            lateness, cpu, frames = run_turn(options, 1000, args.seconds, options is CAMERAS)
            extra = f", frames {', '.join(f'{n} {len(f)}' for n, f in frames.items())}" if frames else ""
            print(f"  turn {turn + 1} {name:32s} {percentiles(lateness)}; CPU {100 * cpu:.1f} %{extra}")

    print(f"\nidle-streaming at 500 Hz to a reader: movrek-sim's CPU")
    lateness, cpu, _ = run_turn(["--cameras", "none"], 500, args.seconds, False)
    print(f"  physics, no cameras ({args.seconds:.0f} s): {100 * cpu:.1f} % of a core")
    lateness, cpu, frames = run_turn(CAMERAS, 500, args.frames_seconds, True)
    print(f"  physics, two cameras at 30 fps ({args.frames_seconds:.0f} s): {100 * cpu:.1f} % of a core")
    for name, numbers in frames.items():
        gaps = int(np.sum(np.diff(numbers) != 1))
        print(f"  {name}: {len(numbers)} frames in {args.frames_seconds:.0f} s "
              f"(expected {30 * args.frames_seconds:.0f} ± 1), numbers {numbers[0]}..{numbers[-1]}, "
              f"{gaps} not one after the last")


if __name__ == "__main__":
    main()
