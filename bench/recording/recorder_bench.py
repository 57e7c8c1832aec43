"""A 1 kHz control loop's timing with movrek.Recorder beside it, beside the same loop without it
(the floor), in alternating turns of one run; and what the recordings hold.

    python bench/recording/recorder_bench.py [--seconds 10] [--turns 3] [--cameras N]   (after pip install .)

The loop is the example's (examples/control_loop.py): absolute 1 ms deadlines, sleep then spin,
one MIT command and one status read per step, against movrek-sim streaming ArmStatus at 1 kHz.
Lateness is how long after its deadline each step sent its command. The writer's CPU is the
writer process's user and system time: its rate while recording (from /proc, once its start-up
is behind it: the loop runs WARM_SECONDS first, not counted in the lateness), and its whole
life's, start-up and finishing included, over the whole recording. With --cameras N, a third
turn records N synthetic 640x480 cameras at 30 fps too: their frames recorded, dropped and
duplicated, the writer's CPU and the capture process's (both per camera, beyond the turn
without cameras). Figures follow the machine's load.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

import movrek  # noqa: E402
import movrek_usb  # noqa: E402
from movrek.firmware import CONTROL_MIT, JOINT_COUNT  # noqa: E402
from movrek_testing.simulator import Simulator  # noqa: E402

RATE_HZ = 1000
ZERO = np.zeros(JOINT_COUNT, np.float32)
LATE_US = 500  # a step this late has lost half its period
WARM_SECONDS = 2.0  # the writer's start-up (interpreter, NumPy) is over by then
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """A process's user and system time so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def control_loop(arm: movrek_usb.Arm, seconds: float) -> np.ndarray:
    """The lateness of each step, in microseconds."""
    steps = int(seconds * RATE_HZ)
    lateness = np.empty(steps)
    start = time.perf_counter()
    for step in range(steps):
        deadline = start + step / RATE_HZ
        remaining = deadline - time.perf_counter()
        if remaining > 0.0002:
            time.sleep(remaining - 0.0002)
        while time.perf_counter() < deadline:
            pass
        lateness[step] = (time.perf_counter() - deadline) * 1e6
        q = np.full(JOINT_COUNT, step / steps, np.float32)
        arm.send_mit_command(q, ZERO, ZERO, ZERO, ZERO, CONTROL_MIT)
        arm.get_arm_status()
    return lateness


def shown(lateness: np.ndarray) -> str:
    p50, p99 = np.percentile(lateness, [50, 99])
    return (f"lateness p50 {p50:6.1f} us  p99 {p99:7.1f} us  max {lateness.max():8.1f} us  "
            f"steps late > {LATE_US} us: {int((lateness > LATE_US).sum())}")


def recorded(arm: movrek_usb.Arm, folder: Path, seconds: float, cameras: dict[str, str]) -> None:
    writer_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    with movrek.Recorder(arm, folder, cameras=cameras) as recording:
        control_loop(arm, WARM_SECONDS)
        writer = recording._feed.process.pid
        capture = recording._capture._process.pid if cameras else None
        warm_cpu = cpu_seconds(writer), cpu_seconds(capture) if capture else 0.0
        lateness = control_loop(arm, seconds)
        steady = cpu_seconds(writer) - warm_cpu[0]
        capture_steady = cpu_seconds(capture) - warm_cpu[1] if capture else 0.0
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = used.ru_utime + used.ru_stime - writer_cpu.ru_utime - writer_cpu.ru_stime
    summary, statuses = recording.summary, recording.summary["statuses"]
    records = statuses["received"] + summary["records"]["mit_command"]
    print(f"with recorder{f' + {len(cameras)} cameras' if cameras else '           '}  {shown(lateness)}")
    print(f"  recorded: statuses sent {statuses['last_seq'] - statuses['first_seq'] + 1} (by seq), "
          f"recorded {statuses['received']}, missing {statuses['missing']}; commands sent "
          f"{int((seconds + WARM_SECONDS) * RATE_HZ)}, written {summary['commands_written']}, recorded "
          f"{summary['records']['mit_command']}; lost {summary['lost']}")
    recorded_seconds = seconds + WARM_SECONDS
    print(f"  writer CPU: {100 * steady / seconds:.1f} % of a core while recording "
          f"({records / recorded_seconds:.0f} records/s); whole life {cpu:.2f} s "
          f"= {100 * cpu / recorded_seconds:.1f} % of the {recorded_seconds:g} s recorded")
    for name, camera in summary.get("cameras", {}).items():
        print(f"  {name}: {camera['recorded']} frames recorded, delivered {camera['delivered']}, dropped "
              f"{camera['dropped']}, duplicated {camera['duplicated']}, worst age {camera['worst_age_ms']:.1f} ms")
    if cameras:
        print(f"  capture process CPU: {100 * capture_steady / seconds / len(cameras):.1f} % of a core per camera "
              "(the writer's per camera: the difference from the turn without cameras, divided by their number)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per turn (default 10)")
    parser.add_argument("--turns", type=int, default=3, help="turns of each, alternating (default 3)")
    parser.add_argument("--cameras", type=int, default=0, help="a turn with this many synthetic 640x480 cameras at "
                        "30 fps too (default 0: none)")
    args = parser.parse_args()

    simulator = Simulator("--status-hz", str(RATE_HZ))
    folders = Path(tempfile.mkdtemp(prefix="recorder_bench"))
    try:
        config = movrek_usb.Config()
        config.device = simulator.device
        arm = movrek_usb.Arm(config)
        assert arm.connect()
        while not arm.is_connected():
            time.sleep(0.01)
        print(f"{args.turns} turns of {args.seconds:g} s each, alternating; 1 kHz loop, 1 kHz ArmStatus")
        for turn in range(args.turns):
            print(f"without recorder  {shown(control_loop(arm, args.seconds))}")
            recorded(arm, folders / f"turn{turn}", args.seconds, {})
            if args.cameras:
                cameras = {f"camera{n}": "synthetic:30" for n in range(args.cameras)}
                recorded(arm, folders / f"turn{turn}-cameras", args.seconds, cameras)
        arm.disconnect()
    finally:
        simulator.stop()
        shutil.rmtree(folders)
    return 0


if __name__ == "__main__":
    sys.exit(main())
