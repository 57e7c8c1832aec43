"""The arm's clock mapping (movrek.clock) on synthetic statuses, beside the mapping the live view
used before it (the smallest offset seen between arrival and firmware time, no drift): the error
against the truth after 2 s and over 10 minutes, the arm's clock 100 ppm fast.

    python bench/recording/clock_bench.py [--ppm 100] [--minutes 10] [--rate 500]   (after pip install .)

Each status arrives 0.15 ms after it was taken plus a delay drawn from an exponential of mean
0.3 ms, and one in a hundred 8 ms more (a stalled host). The truth is the instant taken plus the
0.15 ms floor, which no host-side mapping can see. Not the live check against movrek-sim (which
has no clock drift to offer yet)."""

import argparse
import sys

import numpy as np

from movrek.clock import ArmClock, fit_clock

FLOOR_NS = 150_000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ppm", type=float, default=100.0)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=500)
    args = parser.parse_args()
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
