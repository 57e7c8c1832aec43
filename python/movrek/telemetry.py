"""Connecting to the arm, keeping the link up, and watching every status it streams."""

from __future__ import annotations

import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any

import movrek_usb

from . import device as devices

LINK_WAIT_SECONDS = 2.0  # for the first status after connect()
STALE_STATUS_WAIT_SECONDS = 1.0  # at most, for the statuses queued before the device was opened
RECONNECT_AFTER_SECONDS = 1.0  # of link down before the port is reopened


class Failure(Exception):
    """One line for the user; the command exits non-zero."""


def open_arm(path: str) -> movrek_usb.Arm:
    """Checks the device, connects and waits for the link."""
    try:
        devices.check_openable(path)
    except ValueError as problem:
        raise Failure(str(problem)) from None
    config = movrek_usb.Config()
    config.device = path
    arm = movrek_usb.Arm(config)
    if not arm.connect():
        raise Failure(f"{path}: cannot open the device (held exclusively by another program?)")
    if not wait_until(arm.is_connected, LINK_WAIT_SECONDS):
        arm.disconnect()
        raise Failure(f"{path}: no status from the arm within {LINK_WAIT_SECONDS:g} s (is it the arm?)")
    wait_for_live_status(arm, STALE_STATUS_WAIT_SECONDS)
    return arm


def wait_for_live_status(arm: movrek_usb.Arm, seconds: float) -> None:
    """The device holds the statuses the firmware streamed before it was opened; the client
    reads them first, so the firmware's clock in them runs ahead of ours. Waits until it no
    longer does: from then on the cached status is the current one."""
    deadline = time.monotonic() + seconds
    firmware_us, ours = arm.get_arm_status()["timestamp_us"], time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now_firmware_us, now = arm.get_arm_status()["timestamp_us"], time.monotonic()
        if now_firmware_us - firmware_us <= (now - ours) * 1e6 + 5000:
            return
        firmware_us, ours = now_firmware_us, now


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Link:
    """Keeps one arm connected across a pulled cable: once the link has been down for a
    while, the port is closed and reopened (the device path may name a new device)."""

    def __init__(self, arm: movrek_usb.Arm) -> None:
        self.arm = arm
        self.up = True
        self.down_since = 0.0
        self.last_attempt = 0.0
        self.losses = 0

    def check(self) -> str | None:
        """Call periodically; returns 'lost' or 'back' when the link changed."""
        now = time.monotonic()
        if self.arm.is_connected():
            if self.up:
                return None
            self.up = True
            return "back"
        if self.up:
            self.up, self.down_since, self.last_attempt = False, now, now
            self.losses += 1
            return "lost"
        if now - self.last_attempt >= RECONNECT_AFTER_SECONDS:
            self.last_attempt = now
            self.arm.disconnect()
            self.arm.connect()
        return None


@dataclass
class StatusCounts:
    received: int = 0  # distinct statuses seen
    gaps: int = 0  # statuses missing between those seen (by seq)
    first_seq: int | None = None
    last_seq: int | None = None
    started: float = field(default_factory=time.monotonic)

    def add(self, seq: int) -> None:
        if self.last_seq is not None and seq > self.last_seq + 1:
            self.gaps += seq - self.last_seq - 1
        if self.first_seq is None:
            self.first_seq = seq
        self.received += 1
        self.last_seq = seq

    def loss(self) -> float:
        total = self.received + self.gaps
        return self.gaps / total if total else 0.0


class StatusSampler:
    """Reads the cached status far faster than the firmware streams it, in a thread,
    so that every distinct ArmStatus (by seq) is seen once; with each it also samples
    the gripper status. Statuses missing between two seen ones count as gaps: lost on
    the link or, rarely, replaced in the cache before they were read."""

    POLL_SECONDS = 0.0005  # a quarter of the 2 ms between statuses; faster polls contend with the worker

    def __init__(self, arm: movrek_usb.Arm, keep: bool = False) -> None:
        self.arm = arm
        self.keep = keep
        self.counts = StatusCounts()
        self.window = StatusCounts()  # since the last take_window()
        self.latest: dict[str, Any] | None = None
        self.samples: deque[tuple[int, dict[str, Any], dict[str, Any]]] = deque()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "StatusSampler":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()

    def take_window(self) -> StatusCounts:
        with self._lock:
            window, self.window = self.window, StatusCounts()
        return window

    def drain(self) -> list[tuple[int, dict[str, Any], dict[str, Any]]]:
        """The (receive time ns, arm status, gripper status) samples kept so far."""
        taken = []
        while self.samples:
            taken.append(self.samples.popleft())
        return taken

    def _run(self) -> None:
        last_seq = last_timestamp = None
        while not self._stop.is_set():
            status = self.arm.get_arm_status()
            seq, timestamp = status["seq"], status["timestamp_us"]
            # A status never seen before: timestamp 0 is the empty cache before the first one.
            if timestamp and (seq, timestamp) != (last_seq, last_timestamp):
                if last_seq is not None and seq < last_seq:
                    self.counts.last_seq = self.window.last_seq = None  # the firmware restarted
                last_seq, last_timestamp = seq, timestamp
                with self._lock:
                    self.counts.add(seq)
                    self.window.add(seq)
                    self.latest = status
                if self.keep:
                    self.samples.append((time.time_ns(), status, self.arm.get_gripper_status()))
            time.sleep(self.POLL_SECONDS)
