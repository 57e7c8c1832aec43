"""The tests against real LeRobot share the Python tests' helpers: the simulator, recordings."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python" / "tests"))

from simulator import start_simulator  # noqa: E402, F401  (a fixture)
