"""The link test: telemetry received and lost, request round trips, and the rate a
1 kHz command stream achieves, each in its own third of the time (apart, so that none
disturbs another's figures), then a one-line verdict."""

from __future__ import annotations

import time

import movrek_usb
import numpy as np

from .firmware import CONTROL_MIT, JOINT_COUNT, FirmwareMode
from .stream import TelemetryReader, command_counts
from .connection import motor_feedback
from .telemetry import StatusCounts

MAX_STATUS_LOSS = 0.05  # of the statuses the firmware sent, lost on the wire (seq gaps)
MIN_REQUEST_SUCCESS = 0.99
MAX_P99_ROUND_TRIP_S = 0.1
MIN_COMMAND_RATE_HZ = 950
REQUEST_TIMEOUT_S = 2.0
COMMAND_PERIOD_S = 0.001


def measure_telemetry(arm: movrek_usb.Arm, seconds: float) -> dict:
    reader, counts = TelemetryReader(arm), StatusCounts()
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        counts.add(reader.read(timeout=0.1).arm_status)
    elapsed = time.monotonic() - started
    return {
        "seconds": elapsed,
        "received": counts.received,
        "missing": counts.missing,
        "received_hz": counts.received / elapsed,
        "loss": counts.loss(),
    }


def measure_requests(arm: movrek_usb.Arm, seconds: float) -> dict:
    """Motor feedback requests back to back: they change nothing on the arm."""
    round_trips, failed = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.perf_counter()
        answered = motor_feedback(arm, REQUEST_TIMEOUT_S) is not None
        elapsed = time.perf_counter() - started
        if answered:
            round_trips.append(elapsed)
        else:
            failed += 1
    sent = len(round_trips) + failed
    # Nothing answered: no round trip to time (None, null in JSON, rather than NaN).
    percentiles = np.percentile(round_trips, [50, 90, 99]).tolist() if round_trips else [None] * 3
    return {
        "sent": sent,
        "answered": len(round_trips),
        "success": len(round_trips) / sent if sent else 0.0,
        "round_trip_s": {
            "p50": percentiles[0],
            "p90": percentiles[1],
            "p99": percentiles[2],
            "max": max(round_trips, default=None),
        },
    }


def measure_commands(arm: movrek_usb.Arm, seconds: float) -> dict:
    """Zero-gain MIT commands on absolute 1 ms deadlines. Outside a control session the
    firmware ignores them, so the arm does not move."""
    zeros = np.zeros(JOINT_COUNT, np.float32)
    steps = int(seconds / COMMAND_PERIOD_S)
    before = command_counts(arm)
    started = time.perf_counter()
    for step in range(steps):
        delay = started + step * COMMAND_PERIOD_S - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        arm.send_mit_command(zeros, zeros, zeros, zeros, zeros, CONTROL_MIT)
    elapsed = time.perf_counter() - started
    # What became of them: written to the port, replaced by the next before the worker wrote it,
    # or dropped by a port that did not take them.
    outcome = {key: count - before[key] for key, count in command_counts(arm).items()}
    return {"sent": steps, "seconds": elapsed, "rate_hz": steps / elapsed, **outcome}


def run_link_test(arm: movrek_usb.Arm, seconds: float) -> dict:
    part = seconds / 3
    telemetry = measure_telemetry(arm, part)
    requests = measure_requests(arm, part)
    # Inside a session the firmware would obey the zero-gain commands and let the arm go limp.
    in_session = arm.get_arm_status()["mode"] in (FirmwareMode.SESSION, FirmwareMode.HOMING)
    commands = None if in_session else measure_commands(arm, part)

    problems = []
    if telemetry["loss"] > MAX_STATUS_LOSS:
        problems.append(f"status loss {telemetry['loss']:.1%} > {MAX_STATUS_LOSS:.0%}")
    if telemetry["received"] == 0:
        problems.append("no status received")
    if requests["success"] < MIN_REQUEST_SUCCESS:
        problems.append(f"request success {requests['success']:.1%} < {MIN_REQUEST_SUCCESS:.0%}")
    p99 = requests["round_trip_s"]["p99"]
    if requests["answered"] and p99 > MAX_P99_ROUND_TRIP_S:
        problems.append(f"round trip p99 {p99 * 1000:.0f} ms > {MAX_P99_ROUND_TRIP_S * 1000:.0f} ms")
    if commands and commands["rate_hz"] < MIN_COMMAND_RATE_HZ:
        problems.append(f"command rate {commands['rate_hz']:.0f} Hz < {MIN_COMMAND_RATE_HZ} Hz")
    passed = not problems
    verdict = "PASS: the link holds" if passed else "FAIL: " + "; ".join(problems)

    if requests["answered"]:
        trip = {key: value * 1000 for key, value in requests["round_trip_s"].items()}
        round_trip = (f"round trip p50 {trip['p50']:.1f} ms, p90 {trip['p90']:.1f} ms, p99 {trip['p99']:.1f} ms, "
                      f"max {trip['max']:.1f} ms")
    else:
        round_trip = "no round trip to time"
    lines = [
        f"telemetry: {telemetry['received']} ArmStatus in {telemetry['seconds']:.1f} s "
        f"({telemetry['received_hz']:.1f}/s), {telemetry['missing']} missing by seq ({telemetry['loss']:.2%})",
        f"requests:  {requests['answered']} of {requests['sent']} answered ({requests['success']:.1%}), {round_trip}",
        (
            f"commands:  {commands['sent']} zero-gain MIT commands in {commands['seconds']:.2f} s "
            f"({commands['rate_hz']:.1f}/s; outside a session, so the arm ignores them): {commands['written']} written "
            f"to the port, {commands['replaced']} replaced by the next, {commands['dropped']} dropped"
            if commands
            else "commands:  skipped: a control session is active, and the arm would obey them"
        ),
        f"verdict:   {verdict}",
    ]
    return {"telemetry": telemetry, "requests": requests, "commands": commands, "passed": passed,
            "verdict": verdict, "lines": lines}
