"""The runner's MIT gains on the physical model: joint 0 through 1 rad in 1 s (minimum jerk, a
commanded peak of 1.88 rad/s) from an outstretched arm, per kd, beside the default kd (the floor)
in the same run. Each turn is a fresh movrek-sim; the arm is moved out, then joint 0 turned.

    python bench/motion/gains_bench.py [--kd 2,4,6] [--turns 2] [--pose 0,1.55,0,0,0,0]   (after pip install .)

Figures per turn: how the move ended, the peak measured |dq| of joint 0 (the runner aborts above
1.5 times its limit: 3.0 rad/s), the runner's peak tracking error, and how far joint 0 overshot
its target. They follow the machine's load: late set-points let the spring pull harder.
"""

import argparse
import sys
import threading
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

import movrek  # noqa: E402
import movrek_usb  # noqa: E402
from movrek.motion import MotionAborted, RunnerConfig  # noqa: E402
from movrek_testing.arms import controlled  # noqa: E402
from movrek_testing.polling import wait_until  # noqa: E402
from movrek_testing.simulator import Simulator  # noqa: E402

TURN = 1.0  # rad of joint 0, in SECONDS
SECONDS = 1.0


def numbers(text: str) -> list[float]:
    return [float(value) for value in text.split(",")]


class Peaks:
    """Joint 0's peak measured speed and overshoot past `target`, read every 0.5 ms on a thread."""

    def __init__(self, arm: movrek_usb.Arm, target: float) -> None:
        self.arm, self.target, self.speed, self.overshoot = arm, target, 0.0, 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)
        self._thread.start()

    def _watch(self) -> None:
        while not self._done.is_set():
            status = self.arm.get_arm_status()
            self.speed = max(self.speed, abs(float(status["dq"][0])))
            self.overshoot = max(self.overshoot, float(status["q"][0]) - self.target)
            time.sleep(0.0005)

    def stop(self) -> None:
        self._done.set()
        self._thread.join()


def turn(kd: float, pose: list[float]) -> str:
    simulator = Simulator()
    config = movrek_usb.Config()
    config.device = simulator.device
    arm = movrek_usb.Arm(config)
    try:
        assert arm.connect() and wait_until(arm.is_connected, timeout=10)
        controlled(arm)
        runner = RunnerConfig()
        runner.limits.link_timeout = 1.0
        runner.gains.kd = [kd] * 6
        movrek.move_to(arm, pose, 3.0, config=runner)
        time.sleep(0.5)
        target = list(pose)
        target[0] += TURN
        peaks = Peaks(arm, target[0])
        try:
            status = movrek.move_to(arm, target, SECONDS, config=runner)
            ended = f"{status.state}, peak tracking error {status.peak_tracking_error:.3f} rad"
        except MotionAborted as aborted:
            ended = f"aborted: {aborted}"
        time.sleep(0.5)
        peaks.stop()
        return f"peak |dq0| {peaks.speed:.2f} rad/s, overshoot {1000 * peaks.overshoot:5.1f} mrad, {ended}"
    finally:
        arm.disconnect()
        simulator.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kd", type=numbers, default=[4.0, 6.0], help="kd to try beside the default")
    parser.add_argument("--turns", type=int, default=2)
    parser.add_argument("--pose", type=numbers, default=[0.0, 1.55, 0.0, 0.0, 0.0, 0.0])
    arguments = parser.parse_args()
    default = float(RunnerConfig().gains.kd[0])
    print(f"joint 0 through {TURN} rad in {SECONDS} s from {arguments.pose}, kp {RunnerConfig().gains.kp[0]:.0f}")
    for number in range(arguments.turns):
        for kd in [default, *arguments.kd]:
            label = f"kd {kd:g}" + (" (default, the floor)" if kd == default else "")
            print(f"  turn {number + 1}, {label:24s} {turn(kd, arguments.pose)}", flush=True)


if __name__ == "__main__":
    main()
