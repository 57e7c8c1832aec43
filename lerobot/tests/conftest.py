"""The tests against real LeRobot share the Python tests' helpers (the simulator, recordings), and
skip, saying why, where LeRobot or movrek.Servo is missing."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python" / "tests"))

from simulator import start_simulator  # noqa: E402, F401  (a fixture)

try:
    import lerobot  # noqa: F401
except ImportError:
    pytest.skip("LeRobot not installed: bash scripts/setup_lerobot.sh makes .venv-lerobot where Python 3.12 "
                "is to be had, and lerobot/tests/run.sh runs these tests in it", allow_module_level=True)
