"""The motion bench's Python turn: 1 kHz MIT commands for a number of seconds, paced the way
examples/control_loop.py paces them (absolute deadlines, time.sleep most of the way, then spin).

    python python_pacing.py DEVICE SECONDS
"""

import pathlib
import sys
import time

import numpy as np

import movrek_usb
from movrek.firmware import CONTROL_MIT, GRAVITY_COMPENSATION, JOINT_COUNT

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from control_loop import wait_until  # noqa: E402  (the example's own pacing)

RATE_HZ = 1000


def main() -> int:
    device, seconds = sys.argv[1], float(sys.argv[2])
    config = movrek_usb.Config()
    config.device = device
    arm = movrek_usb.Arm(config)
    if not arm.connect():
        print(f"python_pacing: cannot open {device}", file=sys.stderr)
        return 1
    zeros = np.zeros(JOINT_COUNT, np.float32)
    kp = np.full(JOINT_COUNT, 40.0, np.float32)
    kd = np.full(JOINT_COUNT, 2.0, np.float32)
    start = time.perf_counter()
    for step in range(int(seconds * RATE_HZ)):
        wait_until(start + step / RATE_HZ)
        q = np.full(JOINT_COUNT, 0.2 * np.sin(step / RATE_HZ), np.float32)
        arm.send_mit_command(q, zeros, zeros, kp, kd, CONTROL_MIT | GRAVITY_COMPENSATION)
    arm.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
