"""Fixtures: the virtual arm (movrek-sim) as a subprocess, and a bare pseudo-terminal
on which the test itself plays the firmware."""

import pytest

import movrek_usb
from movrek_testing.simulator import Simulator, simulator_path, start_simulator  # noqa: F401  (a fixture; shared helpers)
from movrek_testing.wire import FirmwarePty
from movrek_testing import config_home

config_home.isolate()


@pytest.fixture
def simulator(start_simulator) -> Simulator:
    return start_simulator()


@pytest.fixture
def firmware():
    pty = FirmwarePty()
    yield pty
    pty.close()


@pytest.fixture
def connect():
    """Returns a function that makes an Arm for a device and connects it."""

    def connect(device: str) -> movrek_usb.Arm:
        config = movrek_usb.Config()
        config.device = device
        arm = movrek_usb.Arm(config)
        assert arm.connect(), f"cannot open {device}"
        return arm

    return connect
