"""Stopping an arm that another movrek process holds. The port has one client, so `movrek estop`
from a second terminal asks the process that holds the port's lock (/proc/locks names its pid)
to send the stop: each movrek command that keeps an arm answers such requests on a Unix socket
of its own, in the abstract namespace (nothing left behind on disk), to this user and root only.

A request is one line, `stop SECONDS DEVICE`; the answer one line: `stopped`, `sent MODE` (the
arm had not reported an emergency stop within SECONDS; MODE is the firmware mode it reported)
or `not held` (this process holds no arm on DEVICE)."""

from __future__ import annotations

import contextlib
import os
import socket
import struct
import threading
from typing import Iterator

import movrek_usb

from .connection import wait_until
from .firmware import FirmwareMode, firmware_mode_name

ANSWER_SLACK_SECONDS = 1.0  # beyond the request's own time-out, for a busy holder to answer
LONGEST_WAIT_SECONDS = 10.0  # for the stop to show, whatever a request asks: the holder answers in bounded time


def socket_name(pid: int) -> str:
    return f"\0movrek-stop-{pid}"


class _Answerer:
    """The listening socket and its thread, made once this process keeps its first arm."""

    def __init__(self) -> None:
        self.arms: dict[str, movrek_usb.Arm] = {}  # by device node
        self.lock = threading.Lock()
        self.answering = threading.Lock()  # held while a request is answered
        self.listener: socket.socket | None = None

    def listen(self) -> None:
        if self.listener is not None:
            return
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(socket_name(os.getpid()))
        self.listener.listen()
        threading.Thread(target=self._serve, daemon=True, name="movrek-stop-requests").start()

    def _serve(self) -> None:
        while True:
            connection, _ = self.listener.accept()
            with self.answering, connection:
                connection.settimeout(ANSWER_SLACK_SECONDS)
                _, uid, _ = struct.unpack("3i", connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
                if uid not in (0, os.getuid()):
                    continue
                try:
                    _, seconds, device = connection.makefile("rb").readline().decode().rstrip("\n").split(" ", 2)
                    wait = min(float(seconds), LONGEST_WAIT_SECONDS)
                    if not wait >= 0:  # NaN
                        raise ValueError(seconds)
                    connection.sendall(self._stop(device, wait).encode() + b"\n")
                except (OSError, ValueError):
                    continue  # a malformed request, or a requester gone: nothing to answer

    def _stop(self, device: str, seconds: float) -> str:
        with self.lock:
            arm = self.arms.get(device)
        if arm is None:
            return "not held"
        arm.emergency_stop()
        if wait_until(lambda: arm.get_arm_status()["mode"] == FirmwareMode.EMERGENCY_STOP, seconds):
            return "stopped"
        return f"sent {firmware_mode_name(arm.get_arm_status()['mode'])}"


_answerer = _Answerer()


@contextlib.contextmanager
def answering(arm: movrek_usb.Arm, device: str) -> Iterator[None]:
    """While the block runs, another movrek process's `estop` on `device` stops this arm."""
    target = os.path.realpath(device)
    with _answerer.lock:
        _answerer.arms[target] = arm  # before the socket is there: a request always finds it
        _answerer.listen()
    try:
        yield
    finally:
        with _answerer.lock:
            _answerer.arms.pop(target, None)
        # The stop ends the motion at once: the answer goes out before this process can end.
        with _answerer.answering:
            pass


def lock_holder(device: str) -> int | None:
    """The pid of the process whose flock holds the device, from /proc/locks; None when none does."""
    try:
        info = os.stat(device)
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return None
    wanted = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 4321 00:1a:5 0 EOF"; a waiter's line has "->" after the number.
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted and fields[4].isdigit():
            return int(fields[4])
    return None


def ask_to_stop(pid: int, device: str, seconds: float) -> str | None:
    """Asks the movrek process `pid` to stop its arm on `device`; its answer (see above), or None
    when it takes no requests (it is not a movrek command that keeps an arm) or did not answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as asking:
        asking.settimeout(seconds + ANSWER_SLACK_SECONDS)
        try:
            asking.connect(socket_name(pid))
            asking.sendall(f"stop {seconds:g} {os.path.realpath(device)}\n".encode())
            answer = asking.makefile("rb").readline()
        except OSError:  # no such socket, or no answer in time
            return None
    return answer.decode().strip() or None
