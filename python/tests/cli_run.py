"""Running the installed `movrek` script as a user runs it, for the command line's tests."""

import contextlib
import json
import os
import subprocess
import time
from typing import Iterator

from movrek_testing.simulator import installed_script

GENEROUS_SECONDS = 120  # for any one command on a loaded machine


def movrek(*args: str, user: list[str] | None = None, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    command = [*(user or []), installed_script("movrek", "MOVREK_CLI"), *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=GENEROUS_SECONDS, env=env)


@contextlib.contextmanager
def running_movrek(*args: str, **options) -> Iterator[subprocess.Popen]:
    """movrek in the background, its output piped unless told otherwise; killed, reaped and its
    pipes closed when the block ends, whatever the test found."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    with subprocess.Popen([installed_script("movrek", "MOVREK_CLI"), *args], text=True, **options) as command:
        try:
            yield command
        finally:
            command.kill()


def failure_line(result: subprocess.CompletedProcess) -> str:
    """The one line a failed command prints, checked to be alone and to have exit 1."""
    assert result.returncode == 1, result
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("movrek: "), result.stderr
    return lines[0]


def status_of(device: str) -> dict:
    result = movrek("status", "--device", device, "--json")
    assert result.returncode == 0, result
    return json.loads(result.stdout)



def holds_open(process: subprocess.Popen, device: str) -> bool:
    target = os.path.realpath(device)
    fds = f"/proc/{process.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.path.realpath(os.path.join(fds, fd), strict=True) == target:
                return True
        except FileNotFoundError:
            continue  # closed since the listing: the command is still starting up
    return False


def wait_until_open(process: subprocess.Popen, device: str) -> None:
    """Until the command has opened the device, i.e. it is past its start-up and running."""
    deadline = time.monotonic() + GENEROUS_SECONDS
    while not holds_open(process, device):
        assert process.poll() is None and time.monotonic() < deadline, "the command never opened the device"
        time.sleep(0.05)
