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


def without_cameras(options: tuple[str, ...]) -> list[str]:
    """The options with `--cameras none` first unless they choose cameras: rendering costs a share of a core
    that tests of everything else should not pay, and two simulators on the default ports would collide."""
    return list(options) if "--cameras" in options else ["--cameras", "none", *options]


class Simulator:
    """A running movrek-sim (without cameras unless the options choose them); `device` is the path it printed."""

    def __init__(self, *options: str, stderr=None) -> None:
        self.process = subprocess.Popen([simulator_path(), *without_cameras(options)], stdout=subprocess.PIPE,
                                        stderr=stderr, text=True)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.stop()
            pytest.fail("movrek-sim printed no device path")
        self.device = self.process.stdout.readline().strip()

    def cameras(self) -> dict[str, int]:
        """The cameras it announced, {name: port}: started with stderr=subprocess.PIPE, it names them on standard
        error before it prints its device path, so they are all there to read by now."""
        fd = self.process.stderr.fileno()
        os.set_blocking(fd, False)
        text = b""
        try:
            while chunk := os.read(fd, 65536):
                text += chunk
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(fd, True)
        # "movrek-sim: camera NAME on tcp://127.0.0.1:PORT (...)"
        return {line.split()[2]: int(line.split()[4].rsplit(":", 1)[1])
                for line in text.decode().splitlines() if line.startswith("movrek-sim: camera ")}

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

    def start(*options: str, **popen) -> Simulator:
        started.append(Simulator(*options, **popen))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()
