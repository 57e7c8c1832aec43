"""Contact and collision detection: the arm's contact monitor from Python (docs/contact.md).

    with movrek.contact.start_contact_monitor(arm) as monitor:   # the virtual arm's shipped thresholds
        movrek.move_to(arm, target, seconds=2.0)                  # aborted on a collision
        print(monitor.latest()["external_torque"])

The monitor estimates the torque from outside on each joint from every ArmStatus and puts each
estimate into the arm's telemetry stream (kind "contact_estimate"); the runner, the servos and
teleoperation's follower on that arm end a motion on a collision through their config's `reflex`.

Thresholds come from, in this order: the file or ContactThresholds given; the user's own file for
the URDF (`user_thresholds_path(urdf)`, which `movrek calibrate-contact` writes); the shipped file
for the virtual arm's URDF. A user's own URDF without a file has none: detection stays off and one
line (logged as a warning) says so.
"""

from __future__ import annotations

import logging
import os
import weakref
from pathlib import Path
from typing import Any

from . import description
from ._model import (ContactMonitor, ContactThresholds, Model, read_thresholds, threshold_file_for,
                     user_thresholds_file)

__all__ = [
    "ContactMonitor", "ContactThresholds", "load_thresholds", "monitor_of",
    "open_contact_monitor", "read_thresholds", "start_contact_monitor", "thresholds_file_for", "user_thresholds_path",
]

_log = logging.getLogger("movrek.contact")

# The monitor started through this module on each arm (id of the movrek_usb.Arm, which the monitor
# keeps alive), while it lives.
_monitors: dict[int, weakref.ref[ContactMonitor]] = {}


def _urdf(urdf: str | os.PathLike[str] | None) -> str:
    """The URDF as the model library names it: "" for the virtual arm's, which this package ships."""
    if not urdf or Path(urdf).resolve() == description.urdf_path().resolve():
        return ""
    return str(urdf)


def user_thresholds_path(urdf: str | os.PathLike[str] | None = None) -> Path:
    """Where the user's own thresholds for `urdf` (the virtual arm's by default) live:
    $XDG_CONFIG_HOME/movrek/contact/<URDF name without .urdf>.txt (~/.config by default)."""
    return Path(user_thresholds_file(_urdf(urdf)))


def thresholds_file_for(urdf: str | os.PathLike[str] | None = None,
                        file: str | os.PathLike[str] | None = None) -> tuple[str | None, str]:
    """(the threshold file contact detection on `urdf` uses, "") or, when there is none, (None, the
    one line that says detection is off)."""
    return threshold_file_for(_urdf(urdf), str(file or ""))


def load_thresholds(path: str | os.PathLike[str]) -> ContactThresholds:
    """A threshold file read; ValueError naming the file and why it cannot be used."""
    try:
        return read_thresholds(str(path))
    except ValueError as error:
        raise ValueError(f"contact thresholds: {error}") from None


def monitor_of(arm: Any) -> ContactMonitor | None:
    """The monitor started on `arm` through this module, while it runs."""
    held = _monitors.get(id(arm))
    monitor = held() if held is not None else None
    if monitor is None or not monitor.running:
        _monitors.pop(id(arm), None)
        return None
    return monitor


def open_contact_monitor(arm: Any, model: Model | None = None,
                         thresholds: ContactThresholds | str | os.PathLike[str] | None = None,
                         gain: float = 100.0, check: bool = True) -> tuple[ContactMonitor | None, str]:
    """As start_contact_monitor, the note returned instead of logged: (monitor, "") or (None, why
    detection is off)."""
    if model is None:
        from .cartesian import load_model
        model = load_model()
    if not isinstance(thresholds, ContactThresholds):
        path, note = thresholds_file_for(model.urdf_path, thresholds)
        if path is None:
            return None, note
        thresholds = load_thresholds(path)
    monitor = ContactMonitor(arm, model, thresholds, gain)
    if check and (note := monitor.collision_at_rest()):
        monitor.close()
        return None, note
    _monitors[id(arm)] = weakref.ref(monitor)
    return monitor, ""


def start_contact_monitor(arm: Any, model: Model | None = None,
                          thresholds: ContactThresholds | str | os.PathLike[str] | None = None,
                          gain: float = 100.0, check: bool = True) -> ContactMonitor | None:
    """Starts the contact monitor on `arm` (a movrek_usb.Arm) with `model` (the virtual arm's by
    default) and `thresholds` (ContactThresholds, a file, or None for the file of
    thresholds_file_for). None, with the one-line note logged, when the model's URDF has no
    thresholds, or (`check`) when the arm at rest already reads a collision (the model does not
    describe the arm: ContactMonitor.collision_at_rest).
    ValueError for thresholds that cannot be used, or when a monitor runs on the arm already.
    Close it (or use it as a context manager) to stop it."""
    monitor, note = open_contact_monitor(arm, model, thresholds, gain, check)
    if note:
        _log.warning(note)
    return monitor
