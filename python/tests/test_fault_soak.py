"""Fault soak: a lossy, noisy link for half a minute, then ten pulled cables.

Against a virtual arm that drops, corrupts and repeats frames and acknowledges before it
answers, a 1 kHz MIT stream runs interleaved with every blocking request. No call may hang
beyond its time-out, requests succeed through the session's retries, the arm comes back after
every replug, and memory stays flat.
"""

import signal
import time

import numpy as np

import movrek_usb
from movrek.firmware import JOINT_COUNT, MOTOR_COUNT
from movrek_testing.polling import wait_until

STREAM_SECONDS = 30
REPLUGS = 10
TIMEOUT = 3.0  # the caller's wait: room for the session's 4 × 500 ms attempts
SLACK = 0.5


def rss_kb() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_lossy_link_then_pulled_cables(start_simulator, tmp_path):
    link = str(tmp_path / "arm")
    sim = start_simulator(
        "--corrupt", "0.01", "--drop", "0.05", "--duplicate", "0.05", "--ack-first", "--seed", "7", "--link", link
    )
    config = movrek_usb.Config()
    config.device = link
    arm = movrek_usb.Arm(config)
    assert arm.connect()
    assert wait_until(arm.is_connected, 2.0)

    requests = [
        lambda: arm.start_session(TIMEOUT),
        lambda: arm.home_all(TIMEOUT),
        lambda: arm.clear_faults(TIMEOUT),
        lambda: arm.set_zero(3, TIMEOUT),
        lambda: arm.set_motor_control_mode(2, "mit", TIMEOUT),
        lambda: [m["joint_id"] for m in arm.get_motor_feedback(TIMEOUT)["motors"]] == list(range(MOTOR_COUNT)),
        lambda: arm.stop_session(TIMEOUT),
    ]
    q = np.zeros(JOINT_COUNT, np.float32)
    kp, kd = np.full(JOINT_COUNT, 5, np.float32), np.full(JOINT_COUNT, 0.5, np.float32)

    calls = failures = commands = 0
    slowest = overrun = 0.0

    def call(request, timeout=TIMEOUT):
        """Runs one blocking request; counts it, its failure and how long past its time-out it took."""
        nonlocal calls, failures, slowest, overrun
        began = time.monotonic()
        ok = request()
        took = time.monotonic() - began
        slowest, overrun = max(slowest, took), max(overrun, took - timeout)
        calls += 1
        failures += not ok
        return ok

    rss_start = None
    started = time.monotonic()
    next_step = started
    while (now := time.monotonic()) - started < STREAM_SECONDS:
        q[:] = 0.2 * np.sin(now)
        arm.send_mit_command(q, q, q, kp, kd)
        commands += 1
        if commands % 20 == 0:  # a request every 20 ms of stream
            call(requests[calls % len(requests)])
        if rss_start is None and now - started > 5:
            rss_start = rss_kb()  # after the warm-up: allocator pools and caches are in place
        next_step += 0.001
        time.sleep(max(0.0, next_step - time.monotonic()))

    for _ in range(REPLUGS):
        sim.process.send_signal(signal.SIGUSR1)  # pull the cable
        assert wait_until(lambda: not arm.is_connected(), 2.0)
        began = time.monotonic()
        assert arm.home_all(0.2) is False  # nothing to answer: the caller's own time-out
        overrun = max(overrun, time.monotonic() - began - 0.2)
        sim.process.send_signal(signal.SIGUSR1)  # plug it back in
        assert sim.process.stdout.readline().strip().startswith("/dev/")
        assert arm.connect()
        assert wait_until(arm.is_connected, 2.0), "telemetry did not come back within 2 s"
        call(lambda: arm.clear_faults(TIMEOUT))

    rss_growth = rss_kb() - rss_start
    print(
        f"\nsoak: {calls} requests, {failures} false, {commands} MIT commands in {STREAM_SECONDS} s, "
        f"slowest call {slowest:.3f} s ({overrun:+.3f} s past its time-out), RSS growth {rss_growth} KB, "
        f"{REPLUGS} replugs"
    )
    assert overrun < SLACK
    assert failures <= 0.01 * calls
    assert rss_growth < 2048
    del arm
