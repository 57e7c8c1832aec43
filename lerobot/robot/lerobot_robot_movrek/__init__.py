"""The Movrek arm as a LeRobot robot, type `movrek_follower`: LeRobot imports this package when it
finds the distribution installed, and the config registers the type."""

from .config_movrek_follower import MovrekFollowerConfig
from .movrek_follower import MovrekFollower

__all__ = ["MovrekFollower", "MovrekFollowerConfig"]
