"""The tests against real LeRobot share the other trees' fixtures: the simulator, recordings."""

from movrek_testing.simulator import start_simulator  # noqa: F401  (a fixture)
from movrek_testing import config_home

config_home.isolate()
