"""The live view's latency and cost: each ArmStatus from the moment the firmware wrote it to the
moment a WebSocket client (Foxglove's protocol, one client) received it, beside the floor of a
pseudo-terminal's one-way trip measured in the same run; and the server process's CPU.

    python bench/view/view_bench.py [--seconds 10] [--rate 500]   (after pip install . with foxglove-sdk)

The firmware is a process of its own writing ArmStatus frames on a pseudo-terminal at --rate,
noting when it wrote each (CLOCK_MONOTONIC, which every process shares). Figures follow the
machine's load.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

import movrek  # noqa: E402
import movrek_usb  # noqa: E402
from movrek_testing.foxglove_client import FoxgloveClient  # noqa: E402
from movrek.stream import KINDS  # noqa: E402
from movrek_testing.wire import frame  # noqa: E402

ARM_STATUS = KINDS["arm_status"][0]
STATUS_PAYLOAD = struct.calcsize("<B3xIQ6f6f6f12xffffB3x")
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
# The firmware: ArmStatus frames at a rate on the pty's master, then each one's write time by seq.
FIRMWARE = """
import json, os, struct, sys, time
sys.path.insert(0, sys.argv[1])
from movrek_testing.wire import frame
master, cmd, rate, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
output = sys.argv[6]
written = {}
start = time.monotonic()
for seq in range(int(rate * seconds)):
    deadline = start + seq / rate
    if (delay := deadline - time.monotonic()) > 0:
        time.sleep(delay)
    status = struct.pack("<B3xIQ6f6f6f12xffffB3x", 0, seq, int((time.monotonic() - start) * 1e6),
                         *([0.001 * seq] * 18), 0.0, 0.0, 0.0, 30.0, 1)
    data = frame(cmd, status)
    written[seq] = time.monotonic_ns()
    os.write(master, data)
with open(output, "w") as file:
    json.dump(written, file)
"""


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def pty_one_way_floor(samples: int = 2000) -> np.ndarray:
    """A status frame written on a raw pty's master until it is read on its slave, in µs."""
    master, slave = os.openpty()
    tty.setraw(slave)
    data = frame(ARM_STATUS, bytes(STATUS_PAYLOAD))
    trips = np.empty(samples)
    for index in range(samples):
        start = time.monotonic_ns()
        os.write(master, data)
        got = 0
        while got < len(data):
            got += len(os.read(slave, 4096))
        trips[index] = (time.monotonic_ns() - start) / 1000
        time.sleep(0.001)
    os.close(master)
    os.close(slave)
    return trips


def shown(name: str, values_us: np.ndarray) -> str:
    p50, p99 = np.percentile(values_us, [50, 99])
    return f"{name:40s} p50 {p50:8.1f} us  p99 {p99:8.1f} us  max {values_us.max():9.1f} us  ({len(values_us)})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rate", type=float, default=500.0, help="ArmStatus a second (default 500)")
    args = parser.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    config = movrek_usb.Config()
    config.device = os.ttyname(slave)
    arm = movrek_usb.Arm(config)
    assert arm.connect()
    with movrek.LiveView(arm, port=0) as view:
        client = FoxgloveClient(view.port)
        client.subscribe(["/movrek/arm_status"])
        server = view._feed.process.pid
        message = None
        cpu_before, window_start = cpu_seconds(server), time.monotonic()
        times = tempfile.NamedTemporaryFile(suffix=".json")
        firmware = subprocess.Popen(
            [sys.executable, "-c", FIRMWARE, str(REPOSITORY / "testing"), str(master), str(ARM_STATUS),
             str(args.rate), str(args.seconds), times.name], pass_fds=(master,))
        received = {}
        # Until the firmware has finished and the last of its statuses is in (or a second without any).
        while firmware.poll() is None or message:
            if message := client.receive(timeout=1.0):
                received[struct.unpack_from("<I", message[2], 8)[0]] = time.monotonic_ns()
        cpu, window = cpu_seconds(server) - cpu_before, time.monotonic() - window_start
        written = {int(seq): at for seq, at in json.load(open(times.name)).items()}
        client.close()
    arm.disconnect()
    os.close(master)
    os.close(slave)

    latencies = np.array([(received[seq] - at) / 1000 for seq, at in written.items() if seq in received])
    print(f"{args.rate:g} ArmStatus/s for {args.seconds:g} s, one WebSocket client; the view's server process")
    print(shown("pty one-way (floor)", pty_one_way_floor()))
    print(shown("firmware write -> WebSocket client", latencies))
    print(f"received {len(latencies)} of {len(written)} statuses written; dropped {view.summary['dropped']}; "
          f"server CPU {100 * cpu / window:.1f} % of a core (over the {window:.1f} s the client listened)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
