"""movrek-sim's firmware clock against the host's: --clock-drift-ppm makes timestamp_us run fast or
slow by that much, --status-jitter-ms sends each ArmStatus a bounded random delay after its stamp
(in order), and with either the simulator says when its clock read 0, so a status's stamping
instant on the host is known. The drifts are large (percent) so that two seconds show them through
a loaded host's noise."""

import subprocess
import time

import numpy as np
import pytest

import movrek_usb
from movrek.clock import fit_clock
from movrek.stream import TelemetryReader
from movrek_testing.simulator import simulator_path

ZERO_LINE = "movrek-sim: firmware clock 0 at monotonic "


def firmware_zero_ns(sim) -> int:
    """The monotonic instant the simulator announced (on standard error, before its device path)."""
    for line in sim.process.stderr:
        if line.startswith(ZERO_LINE):
            return int(line[len(ZERO_LINE):].split()[0])
    pytest.fail("movrek-sim did not say when its clock read 0")


def statuses(device: str, seconds: float) -> np.ndarray:
    config = movrek_usb.Config()
    config.device = device
    arm = movrek_usb.Arm(config)
    reader = TelemetryReader(arm)
    assert arm.connect()
    rows = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rows.append(reader.read(0.2).arm_status)
    arm.disconnect()
    return np.concatenate(rows)


@pytest.mark.parametrize("drift_ppm, jitter_ms", [(20_000, 0), (-20_000, 0), (20_000, 5)])
def test_the_timestamps_run_at_the_drift_set_and_arrive_within_the_jitter(start_simulator, drift_ppm, jitter_ms):
    sim = start_simulator("--clock-drift-ppm", str(drift_ppm), "--status-jitter-ms", str(jitter_ms),
                          stderr=subprocess.PIPE)
    zero_ns = firmware_zero_ns(sim)
    rows = statuses(sim.device, 3.0)
    assert len(rows) > 500
    stamps, arrivals = rows["timestamp_us"].astype(np.int64), rows["host_time_ns"].astype(np.int64)
    assert (np.diff(rows["seq"].astype(np.int64)) == 1).all()  # delayed, never reordered or lost

    assert fit_clock(stamps, arrivals).drift_ppm == pytest.approx(drift_ppm, rel=0.25)
    stamped_ns = zero_ns + np.round(stamps * 1000 / (1 + drift_ppm * 1e-6)).astype(np.int64)
    late_ms = (arrivals - stamped_ns) / 1e6
    assert late_ms.min() > -0.5  # the announced zero is the stamps' (a µs of rounding aside)
    assert np.percentile(late_ms, 50) < jitter_ms + 20
    if jitter_ms:
        # evenly drawn from [0, 5 ms]: half of them more than 2.5 ms late, far beyond the link's own delay
        assert np.percentile(late_ms, 75) > jitter_ms / 4


@pytest.mark.parametrize("options", [
    ["--clock-drift-ppm", "100001"], ["--clock-drift-ppm", "-100001"], ["--clock-drift-ppm", "fast"],
    ["--status-jitter-ms", "-1"], ["--status-jitter-ms", "1001"], ["--status-jitter-ms", ""],
])
def test_bad_clock_options_are_refused_with_the_usage(options):
    result = subprocess.run([simulator_path(), "--cameras", "none", *options], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("movrek-sim: bad option or value: ") and "usage: movrek-sim" in result.stderr


def test_without_the_clock_options_the_simulator_says_nothing_of_its_clock(start_simulator):
    sim = start_simulator(stderr=subprocess.PIPE)
    sim.stop()
    assert ZERO_LINE not in sim.process.stderr.read()
