"""movrek-bridge as a subprocess, for the tests with the DDS binding and those with a real ROS 2 node:
this module needs neither."""

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from .polling import wait_until

REPOSITORY = Path(__file__).resolve().parents[2]


def bridge_path() -> str:
    path = os.environ.get("MOVREK_BRIDGE") or str(REPOSITORY / "build" / "bridge" / "movrek-bridge")
    if not os.access(path, os.X_OK):
        pytest.fail(f"movrek-bridge not found (looked for {path}); build it or set MOVREK_BRIDGE")
    return path


class Bridge:
    """A running movrek-bridge; every line it writes on standard error is kept in `log`."""

    def __init__(self, device: str, domain: int, *options: str) -> None:
        command = [bridge_path(), "--device", device, "--domain", str(domain), *options]
        self.process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        self.log: list[str] = []
        self._reader = threading.Thread(target=self._keep_log, daemon=True)
        self._reader.start()

    def _keep_log(self) -> None:
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def wait_for_log(self, pattern: str, timeout: float = 10.0, after: int = 0) -> str:
        """The first line from index `after` on that matches `pattern`; fails the test on time-out."""
        found: list[str] = []

        def matched() -> bool:
            found[:] = [line for line in self.log[after:] if re.search(pattern, line)]
            return bool(found)

        assert wait_until(matched, timeout), f"no log line matching {pattern!r}; log:\n" + "\n".join(self.log)
        return found[0]

    def log_while(self, write, pattern: str, timeout: float = 10.0) -> list[str]:
        """Calls `write` every 50 ms until a line matching `pattern` is logged (a reader drops what
        arrives before it has discovered the writer); then, once those on their way are in, returns
        every line that matches. Fails the test on time-out."""
        deadline = time.monotonic() + timeout
        while not any(re.search(pattern, line) for line in self.log):
            assert time.monotonic() < deadline, f"no log line matching {pattern!r}; log:\n" + "\n".join(self.log)
            write()
            time.sleep(0.05)
        time.sleep(0.2)
        return [line for line in self.log if re.search(pattern, line)]

    def stop(self, how: signal.Signals = signal.SIGTERM) -> int:
        """Sends `how` (once) and returns the exit status; kills the bridge after 10 s."""
        if self.process.returncode is None:
            self.process.send_signal(how)
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self._reader.join(timeout=2)
        return code


@pytest.fixture
def bridge_stop_signal() -> signal.Signals:
    """What stops the bridges after a test; a conftest may say otherwise."""
    return signal.SIGTERM


@pytest.fixture
def start_bridge(bridge_stop_signal):
    """Starts bridges; after the test each must have stopped, or stop on `bridge_stop_signal`, with
    exit status 0."""
    started: list[Bridge] = []

    def start(device: str, domain: int, *options: str) -> Bridge:
        # Most tests pin each joint_command's set-point as the bridge passes it on: raw, unless a
        # test asks for the servo.
        if "--joint-command" not in options:
            options = ("--joint-command", "raw", *options)
        started.append(Bridge(device, domain, *options))
        return started[-1]

    yield start
    codes = [bridge.stop(bridge_stop_signal) for bridge in started]
    logs = "\n".join(line for bridge in started for line in bridge.log)
    assert codes == [0] * len(codes), f"exit statuses {codes}; log:\n{logs}"
