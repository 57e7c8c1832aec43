"""The Movrek arm as a LeRobot teleoperator, type `movrek_leader`: LeRobot imports this package
when it finds the distribution installed, and the config registers the type."""

from .config_movrek_leader import MovrekLeaderConfig
from .movrek_leader import MovrekLeader

__all__ = ["MovrekLeader", "MovrekLeaderConfig"]
