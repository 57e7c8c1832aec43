"""movrek-bridge's /tf: the rate a reader sees and the bridge's CPU with it, beside the same bridge
with --no-tf (its floor: joint_states and the rest alone), against movrek-sim at 500 Hz, on
loopback DDS (bridge/loopback.xml). `.venv/bin/python bench/bridge/tf_bench.py [SECONDS]`."""

import os
import subprocess
import sys
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
os.environ["CYCLONEDDS_URI"] = f"file://{REPOSITORY / 'bridge' / 'loopback.xml'}"
os.environ.setdefault("MOVREK_SIM", str(REPOSITORY / "build" / "sim" / "movrek-sim"))

from cyclonedds.core import Policy, Qos  # noqa: E402
from cyclonedds.domain import DomainParticipant  # noqa: E402
from cyclonedds.sub import DataReader  # noqa: E402
from cyclonedds.topic import Topic  # noqa: E402

from movrek_testing.ros2_types import TFMessage  # noqa: E402
from movrek_testing.simulator import Simulator  # noqa: E402

BRIDGE = os.environ.get("MOVREK_BRIDGE", str(REPOSITORY / "build" / "bridge" / "movrek-bridge"))
DOMAIN = 97


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(device: str, seconds: float, *options: str) -> tuple[float, float]:
    """(/tf messages a second, the bridge's share of a core) over `seconds`."""
    participant = DomainParticipant(DOMAIN)
    reader = DataReader(participant, Topic(participant, "rt/tf", TFMessage), qos=Qos(Policy.History.KeepLast(10_000)))
    bridge = subprocess.Popen([BRIDGE, "--device", device, "--domain", str(DOMAIN), *options],
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(2.0)  # discovery and the first statuses
        reader.take(N=100_000)
        start_cpu, start = cpu_seconds(bridge.pid), time.monotonic()
        count = 0
        while time.monotonic() - start < seconds:
            count += len(reader.take(N=100_000))
            time.sleep(0.01)
        elapsed = time.monotonic() - start
        return count / elapsed, (cpu_seconds(bridge.pid) - start_cpu) / elapsed
    finally:
        bridge.terminate()
        bridge.wait(timeout=10)


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    sim = Simulator("--status-hz", "500")
    try:
        floor_rate, floor_cpu = run(sim.device, seconds, "--no-tf")
        print("| bridge | /tf per second | bridge CPU, % of a core |\n|---|---|---|")
        print(f"| --no-tf (floor) | {floor_rate:.0f} | {100 * floor_cpu:.1f} |")
        for rate in ("100", "500"):
            tf_rate, cpu = run(sim.device, seconds, "--tf-rate", rate)
            print(f"| --tf-rate {rate} | {tf_rate:.0f} | {100 * cpu:.1f} |")
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
