"""A 1 kHz MIT control loop against the virtual arm.

Starts the simulator (movrek-sim), connects, starts a control session, homes the
arm, switches the six joints to MIT and streams a smooth trajectory on every
joint for five seconds, then prints the tracking error per joint and plots
commanded against measured positions. With --record, movrek.Recorder records
the run (every status, every command written) into a new folder, a ROS 2 bag.

    python examples/control_loop.py [--seconds 5] [--plot out/control_loop.png] [--record FOLDER]

To drive a real arm instead, skip the simulator and set config.device to its
port (usually /dev/ttyACM0).
"""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import sysconfig
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt
import numpy as np

import movrek
import movrek_usb
from movrek.firmware import CONTROL_MIT, GRAVITY_COMPENSATION, JOINT_COUNT

RATE_HZ = 1000
AMPLITUDE = np.array([0.6, 0.5, 0.4, 0.8, 0.6, 1.0], np.float32)  # rad, per joint
PERIOD_S = np.array([2.5, 3.0, 2.0, 2.5, 1.5, 2.0], np.float32)  # one back-and-forth, per joint
KP = np.full(JOINT_COUNT, 40.0, np.float32)  # stiffness, N·m/rad
KD = np.full(JOINT_COUNT, 2.0, np.float32)  # damping, N·m·s/rad
ZERO = np.zeros(JOINT_COUNT, np.float32)  # no feed-forward torque beyond the firmware's gravity compensation
MIT_WITH_GRAVITY = CONTROL_MIT | GRAVITY_COMPENSATION  # control_mode


class Failure(Exception):
    """A step that did not work; its message is the one line the user sees."""


def check(ok: bool, what: str) -> None:
    if not ok:
        raise Failure(what)


def start_simulator() -> tuple[subprocess.Popen, str]:
    # pip install . puts movrek-sim next to the Python scripts; MOVREK_SIM overrides.
    path = os.environ.get("MOVREK_SIM") or shutil.which("movrek-sim")
    path = path or os.path.join(sysconfig.get_path("scripts"), "movrek-sim")
    check(os.access(path, os.X_OK), f"movrek-sim not found at {path} (pip install . installs it)")
    simulator = subprocess.Popen([path], stdout=subprocess.PIPE, text=True)
    device = simulator.stdout.readline().strip()  # its first line is the device to open
    if not device:
        simulator.wait()
        raise Failure("movrek-sim did not start")
    return simulator, device


def stop_simulator(simulator: subprocess.Popen) -> None:
    simulator.terminate()
    try:
        simulator.wait(timeout=5)
    except subprocess.TimeoutExpired:
        simulator.kill()
        simulator.wait()


def trajectory(t: float) -> tuple[np.ndarray, np.ndarray]:
    """Position and velocity at time t: each joint swings out and back, starting at rest at 0."""
    phase = 2 * np.pi * t / PERIOD_S
    q = AMPLITUDE / 2 * (1 - np.cos(phase))
    dq = AMPLITUDE / 2 * np.sin(phase) * 2 * np.pi / PERIOD_S
    return q.astype(np.float32), dq.astype(np.float32)


def wait_until(deadline: float) -> None:
    # sleep() can overshoot by a fraction of a millisecond: sleep most of the way, spin the rest.
    remaining = deadline - time.perf_counter()
    if remaining > 0.0002:
        time.sleep(remaining - 0.0002)
    while time.perf_counter() < deadline:
        pass


def prepare(arm: movrek_usb.Arm) -> None:
    check(arm.connect(), "cannot open the serial device")
    # Until the first ArmStatus of this connection arrives, the cached status is not the arm's.
    deadline = time.monotonic() + 2.0
    while not arm.is_connected():
        check(time.monotonic() < deadline, "no telemetry from the arm within 2 s")
        time.sleep(0.001)
    check(arm.start_session(timeout=1.0), "the arm did not start a control session")
    check(arm.home_all(timeout=1.0), "the arm refused to home")
    # Homing takes a moment; the joints report their way back to zero.
    deadline = time.monotonic() + 5.0
    while np.max(np.abs(arm.get_arm_status()["q"])) > 0.01:
        check(time.monotonic() < deadline, "the arm did not reach its home position within 5 s")
        time.sleep(0.01)
    for joint in range(JOINT_COUNT):
        check(arm.set_motor_control_mode(joint, "mit", timeout=1.0), f"joint {joint} did not switch to MIT")


def stream(arm: movrek_usb.Arm, seconds: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Sends one MIT command per millisecond; returns times, commanded and measured positions."""
    steps = int(seconds * RATE_HZ)
    times = np.arange(steps) / RATE_HZ
    commanded = np.zeros((steps, JOINT_COUNT))
    measured = np.zeros((steps, JOINT_COUNT))
    start = time.perf_counter()
    for step in range(steps):
        # Absolute deadlines: a late step does not push back the ones after it.
        wait_until(start + times[step])
        q, dq = trajectory(times[step])
        arm.send_mit_command(q, dq, ZERO, KP, KD, MIT_WITH_GRAVITY)
        commanded[step] = q
        measured[step] = arm.get_arm_status()["q"]
        if step > 0 and step % 100 == 0:
            elapsed = time.perf_counter() - start
            error = np.max(np.abs(commanded[step] - measured[step]))
            line = f"t={elapsed:5.2f} s  rate={step / elapsed:7.1f} Hz  tracking error={error:.4f} rad"
            print(f"\r  {line}", end="", flush=True)
    elapsed = time.perf_counter() - start
    print(f"\r  streamed {steps} commands in {elapsed:.2f} s ({steps / elapsed:.1f} Hz)" + " " * 20)
    return times, commanded, measured


def summarise(commanded: np.ndarray, measured: np.ndarray) -> None:
    error = measured - commanded
    print("joint   RMS error   max error   (rad)")
    for joint in range(JOINT_COUNT):
        rms = np.sqrt(np.mean(error[:, joint] ** 2))
        print(f"  {joint}     {rms:8.4f}    {np.max(np.abs(error[:, joint])):8.4f}")


def plot(times: np.ndarray, commanded: np.ndarray, measured: np.ndarray, path: str) -> None:
    figure, axes = plt.subplots(3, 2, figsize=(11, 8), sharex=True)
    for joint, axis in enumerate(axes.flat):
        axis.plot(times, commanded[:, joint], label="commanded")
        axis.plot(times, measured[:, joint], label="measured", linestyle="--")
        axis.set_title(f"joint {joint}")
        axis.set_ylabel("position (rad)")
        axis.grid(True)
    for axis in axes[-1]:
        axis.set_xlabel("time (s)")
    axes[0][0].legend()
    figure.suptitle("MIT control at 1 kHz: commanded vs measured")
    figure.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    figure.savefig(path)
    print(f"plot written to {path}")


def report_recording(folder: str, summary: dict, commands_sent: int) -> None:
    statuses = summary["statuses"]
    print(
        f"recorded to {folder}: statuses sent {statuses['last_seq'] - statuses['first_seq'] + 1} (by seq), "
        f"recorded {statuses['received']}, missing {statuses['missing']}; commands sent {commands_sent}, "
        f"written to the port {summary['commands_written']}, recorded {summary['records']['mit_command']}"
    )


def run(device: str, seconds: float, plot_path: str, record: str | None) -> None:
    config = movrek_usb.Config()
    config.device = device
    arm = movrek_usb.Arm(config)
    print(f"connecting to {device}")
    prepare(arm)
    print(f"streaming MIT commands at {RATE_HZ} Hz for {seconds:g} s")
    with movrek.Recorder(arm, record) if record else contextlib.nullcontext() as recording:
        times, commanded, measured = stream(arm, seconds)
    check(arm.stop_session(timeout=1.0), "the arm did not stop the control session")
    arm.disconnect()
    summarise(commanded, measured)
    plot(times, commanded, measured, plot_path)
    if recording:
        report_recording(record, recording.summary, len(times))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to stream (default 5)")
    parser.add_argument("--plot", default="out/control_loop.png", help="where to write the plot")
    parser.add_argument("--record", metavar="FOLDER", help="record the run into this new folder")
    args = parser.parse_args()

    try:
        simulator, device = start_simulator()
    except Failure as failure:
        print(f"control_loop: {failure}", file=sys.stderr)
        return 1
    try:
        run(device, args.seconds, args.plot, args.record)
    except (Failure, RuntimeError, OSError) as failure:
        print(f"control_loop: {failure}", file=sys.stderr)
        return 1
    finally:
        stop_simulator(simulator)
    return 0


if __name__ == "__main__":
    sys.exit(main())
