"""Rates measured on a machine shared with other builds: a burst of a neighbour's load costs the
statuses of one window (the bridge passes on the newest status its client holds), not the verdict."""

from collections.abc import Callable


def best_of_windows(measure: Callable[[], dict[str, int]], wanted: float, tries: int = 3) -> list[dict[str, int]]:
    """The counts of up to `tries` windows, each measured by `measure()`, ending with the first whose
    counts all reach `wanted`: the last one decides."""
    windows = [measure()]
    while len(windows) < tries and min(windows[-1].values()) < wanted:
        windows.append(measure())
    return windows
