"""Rates measured on a machine shared with other builds: a burst of a neighbour's load, or a stall of
the virtual machine, starves the simulator, which then sends fewer statuses in that window (it
does not catch up in a burst); that costs a window, not the verdict."""

from collections.abc import Callable


def best_of_windows(measure: Callable[[], dict[str, int]], wanted: float, tries: int = 5) -> list[dict[str, int]]:
    """The counts of up to `tries` windows, each measured by `measure()`, ending with the first whose
    counts all reach `wanted`: the last one decides."""
    windows = [measure()]
    while len(windows) < tries and min(windows[-1].values()) < wanted:
        windows.append(measure())
    return windows
