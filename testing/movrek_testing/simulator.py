"""The virtual arm (movrek-sim) as a subprocess; shared by the module's and the bridge's tests."""

import os
import select
import shutil
import subprocess
import sysconfig

import pytest


def installed_script(name: str, override: str) -> str:
    """A program pip installs beside the Python scripts; the environment variable `override` names another."""
    installed = os.path.join(sysconfig.get_path("scripts"), name)
    path = os.environ.get(override) or (installed if os.access(installed, os.X_OK) else shutil.which(name))
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{name} not found (looked for {installed}); pip install . or set {override}")
    return path


def simulator_path() -> str:
    return installed_script("movrek-sim", "MOVREK_SIM")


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
