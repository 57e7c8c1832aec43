"""The virtual arm (movrek-sim) as a subprocess; shared by the module's and the bridge's tests."""

import os
import select
import shutil
import subprocess
import sysconfig

import pytest


def simulator_path() -> str:
    installed = os.path.join(sysconfig.get_path("scripts"), "movrek-sim")
    path = os.environ.get("MOVREK_SIM") or shutil.which("movrek-sim") or installed
    if not os.access(path, os.X_OK):
        pytest.fail(f"movrek-sim not found (looked for {path}); pip install . or set MOVREK_SIM")
    return path


class Simulator:
    """A running movrek-sim; `device` is the path it printed."""

    def __init__(self, *options: str) -> None:
        self.process = subprocess.Popen([simulator_path(), *options], stdout=subprocess.PIPE, text=True)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.stop()
            pytest.fail("movrek-sim printed no device path")
        self.device = self.process.stdout.readline().strip()

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdout.close()


@pytest.fixture
def start_simulator():
    """Starts simulators with the given command-line options; all stop after the test."""
    started = []

    def start(*options: str) -> Simulator:
        started.append(Simulator(*options))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()
