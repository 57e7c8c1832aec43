"""The arm's model from Python, per call (p50 / p99, µs), beside the floor of the same run: a bound
call that does no kinematics (model.friction, a few multiplications)."""

import time

import numpy as np

from movrek.cartesian import load_model


def timed(call, samples: int) -> tuple[float, float]:
    us = np.empty(samples)
    for i in range(samples):
        start = time.perf_counter_ns()
        call(i)
        us[i] = (time.perf_counter_ns() - start) / 1000
    return float(np.percentile(us, 50)), float(np.percentile(us, 99))


def main() -> None:
    model = load_model()
    limits = model.limits
    rng = np.random.default_rng(11)
    middle = (limits.max_position + limits.min_position) / 2
    half = (limits.max_position - limits.min_position) / 2
    qs, seeds, targets = [], [], []
    low, high = model.workspace
    while len(qs) < 1000:
        q = middle + 0.95 * half * rng.uniform(-1, 1, 6)
        target = model.tool_pose(q)
        if np.all(target.position >= low) and np.all(target.position <= high):
            qs.append(q)
            seeds.append(q + 0.3 * np.sign(rng.uniform(-1, 1, 6)))
            targets.append(target)
    floor = timed(lambda i: model.friction(qs[i % 1000]), 10000)
    print("| call from Python (µs) | p50 | p99 | floor p50 / p99 (model.friction) |\n|---|---|---|---|")
    for name, call, samples in [
        ("tool_pose", lambda i: model.tool_pose(qs[i % 1000]), 10000),
        ("jacobian", lambda i: model.jacobian(qs[i % 1000]), 10000),
        ("solve_ik, seed 0.3 rad away", lambda i: model.solve_ik(targets[i], seeds[i]), 1000),
    ]:
        p50, p99 = timed(call, samples)
        print(f"| {name} | {p50:.2f} | {p99:.2f} | {floor[0]:.2f} / {floor[1]:.2f} |")


if __name__ == "__main__":
    main()
