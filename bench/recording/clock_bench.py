"""The arm's clock mapping (movrek.clock) on synthetic statuses, beside the mapping the live view
used before it (the smallest offset seen between arrival and firmware time, no drift): the error
against the truth after 2 s and over 10 minutes, the arm's clock 100 ppm fast.

    python bench/recording/clock_bench.py [--ppm 100] [--minutes 10] [--rate 500] [--live]   (after pip install .)

Each status arrives 0.15 ms after it was taken plus a delay drawn from an exponential of mean
0.3 ms, and one in a hundred 8 ms more (a stalled host). The truth is the instant taken plus the
0.15 ms floor, which no host-side mapping can see.

With --live, after those figures (the floor of the run), the same mapping live against movrek-sim
with `--clock-drift-ppm PPM --status-jitter-ms JITTER`, fed every status as it arrives for
--minutes: the truth is the instant the simulator stamped each status (it prints when its
clock read 0), so the error includes the link's own floor (the pseudo-terminal, the reader)."""

import argparse
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from movrek.clock import ArmClock, fit_clock

FLOOR_NS = 150_000
ZERO_LINE = "movrek-sim: firmware clock 0 at monotonic "


def synthetic(args: argparse.Namespace) -> None:
    rng = np.random.default_rng(7)
    count = int(args.minutes * 60 * args.rate)
    firmware = np.arange(count, dtype=np.int64) * (1_000_000 // args.rate)
    truth = np.round(firmware * 1000 / (1 + args.ppm * 1e-6)).astype(np.int64) + FLOOR_NS
    delay = rng.exponential(300_000, count)
    delay[rng.random(count) < 0.01] += 8_000_000
    arrival = truth + delay.astype(np.int64)

    two_s = 2 * args.rate
    fit = fit_clock(firmware[:two_s], arrival[:two_s])
    naive = int((arrival[:two_s] - firmware[:two_s] * 1000).min())
    print(f"after 2 s: movrek.clock max error {np.abs(fit.to_host_ns(firmware[:two_s]) - truth[:two_s]).max() / 1e3:.1f} us "
          f"(drift {fit.drift_ppm:.1f} ppm); smallest offset: "
          f"{np.abs(firmware[:two_s] * 1000 + naive - truth[:two_s]).max() / 1e3:.1f} us")

    clock, errors, naive_errors, lowest = ArmClock(), [], [], None
    batch = args.rate // 10
    for start in range(0, count, batch):  # 0.1 s at a time, each mapped with what came before and itself
        part = slice(start, start + batch)
        clock.add(firmware[part], arrival[part])
        offset = int((arrival[part] - firmware[part] * 1000).min())
        lowest = offset if lowest is None else min(lowest, offset)
        if start >= two_s:
            errors.append(np.abs(clock.to_host_ns(firmware[part]) - truth[part]).max())
            naive_errors.append(np.abs(firmware[part] * 1000 + lowest - truth[part]).max())
    errors_us, naive_us = np.array(errors) / 1e3, np.array(naive_errors) / 1e3
    print(f"over {args.minutes:g} min at {args.ppm:g} ppm (after the first 2 s): movrek.clock error p50 "
          f"{np.percentile(errors_us, 50):.1f} us, p99 {np.percentile(errors_us, 99):.1f} us, max {errors_us.max():.1f} us, "
          f"drift {clock.fit.drift_ppm:.2f} ppm; smallest offset: p50 {np.percentile(naive_us, 50):.1f} us, "
          f"max {naive_us.max():.1f} us")


def live(args: argparse.Namespace) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "testing"))
    import movrek_usb
    from movrek.stream import TelemetryReader
    from movrek_testing.simulator import simulator_path

    simulator = subprocess.Popen([simulator_path(), "--cameras", "none", "--status-hz", str(args.rate),
                                  "--clock-drift-ppm", str(args.ppm), "--status-jitter-ms", str(args.jitter_ms)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        zero_ns = next(int(line[len(ZERO_LINE):].split()[0]) for line in simulator.stderr
                       if line.startswith(ZERO_LINE))
        config = movrek_usb.Config()
        config.device = simulator.stdout.readline().strip()
        arm = movrek_usb.Arm(config)
        reader = TelemetryReader(arm)
        assert arm.connect()

        def truth(stamps: np.ndarray) -> np.ndarray:
            return zero_ns + np.round(stamps.astype(np.float64) * 1000 / (1 + args.ppm * 1e-6)).astype(np.int64)

        clock, first, errors = ArmClock(), None, []
        firmware_parts, arrival_parts = [], []
        end = time.monotonic() + args.minutes * 60
        while time.monotonic() < end:
            rows = reader.read(0.2).arm_status
            if len(rows) == 0:
                continue
            stamps, arrivals = rows["timestamp_us"].astype(np.int64), rows["host_time_ns"].astype(np.int64)
            clock.add(stamps, arrivals)
            first = stamps[0] if first is None else first
            if stamps[-1] - first < 2_000_000:
                firmware_parts.append(stamps)
                arrival_parts.append(arrivals)
            else:
                errors.append(np.abs(clock.to_host_ns(stamps) - truth(stamps)).max())
        arm.disconnect()
        firmware, arrival = np.concatenate(firmware_parts), np.concatenate(arrival_parts)
        fit = fit_clock(firmware, arrival)
        late_us = (arrival - truth(firmware)) / 1e3
        print(f"live, movrek-sim {args.ppm:g} ppm fast, statuses up to {args.jitter_ms:g} ms late, {args.rate} Hz: "
              f"arrival after the stamp p50 {np.percentile(late_us, 50):.1f} us, max {late_us.max():.1f} us")
        print(f"live after 2 s: max error {np.abs(fit.to_host_ns(firmware) - truth(firmware)).max() / 1e3:.1f} us "
              f"(drift {fit.drift_ppm:.1f} ppm)")
        errors_us = np.array(errors) / 1e3
        print(f"live over {args.minutes:g} min (after the first 2 s, each batch mapped as it comes): error p50 "
              f"{np.percentile(errors_us, 50):.1f} us, p99 {np.percentile(errors_us, 99):.1f} us, max "
              f"{errors_us.max():.1f} us, last {errors_us[-1]:.1f} us; drift {clock.fit.drift_ppm:.2f} ppm")
    finally:
        simulator.terminate()
        simulator.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ppm", type=float, default=100.0)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=500)
    parser.add_argument("--live", action="store_true", help="then the same against movrek-sim")
    parser.add_argument("--jitter-ms", type=float, default=1.0, help="movrek-sim's --status-jitter-ms with --live")
    args = parser.parse_args()
    synthetic(args)
    if args.live:
        live(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
