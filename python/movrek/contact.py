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
import time
import weakref
from pathlib import Path
from typing import Any

from . import description
from ._model import ContactMonitor, ContactThresholds, Model, default_thresholds_file, read_thresholds

__all__ = [
    "ContactMonitor", "ContactThresholds", "collision_at_rest", "load_thresholds", "monitor_of", "read_thresholds",
    "start_contact_monitor", "thresholds_file_for", "user_thresholds_path",
]

_log = logging.getLogger("movrek.contact")

# The check at start: the estimate settles within a few of the observer's 10 ms time constants, so
# 60 statuses (120 ms at 500 Hz) of an arm at rest show what it reads with nothing touching it.
SETTLE_STATUSES = 60
SETTLE_TIMEOUT_SECONDS = 1.0
AT_REST_SPEED = 0.05  # rad/s: the check is made only below it on every joint

# The monitor started through this module on each arm (id of the movrek_usb.Arm, which the monitor
# keeps alive), while it lives.
_monitors: dict[int, weakref.ref[ContactMonitor]] = {}


def user_thresholds_path(urdf: str | os.PathLike[str] | None = None) -> Path:
    """Where the user's own thresholds for `urdf` (the virtual arm's by default) live:
    $XDG_CONFIG_HOME/movrek/contact/<URDF name without .urdf>.txt (~/.config by default)."""
    config = Path(os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config")
    return config / "movrek" / "contact" / f"{Path(urdf or description.urdf_path()).stem}.txt"


def _is_shipped_urdf(urdf: str | os.PathLike[str] | None) -> bool:
    return urdf is None or Path(urdf).resolve() == description.urdf_path().resolve()


def thresholds_file_for(urdf: str | os.PathLike[str] | None = None,
                        file: str | os.PathLike[str] | None = None) -> tuple[str | None, str]:
    """(the threshold file contact detection on `urdf` uses, "") or, when there is none, (None, the
    one line that says detection is off)."""
    if file:
        return str(file), ""
    user = user_thresholds_path(urdf)
    if user.is_file():
        return str(user), ""
    if _is_shipped_urdf(urdf):
        return default_thresholds_file(), ""
    return None, (f"contact detection off: no threshold file for {urdf} (give one with --contact-thresholds, "
                  f"or make {user} with movrek calibrate-contact; docs/contact.md)")


def load_thresholds(path: str | os.PathLike[str]) -> ContactThresholds:
    """A threshold file read; ValueError naming the file and why it cannot be used."""
    try:
        return read_thresholds(str(path))
    except ValueError as error:
        raise ValueError(f"contact thresholds {path}: {error}") from None


def monitor_of(arm: Any) -> ContactMonitor | None:
    """The monitor started on `arm` through this module, while it runs."""
    held = _monitors.get(id(arm))
    monitor = held() if held is not None else None
    if monitor is None or not monitor.running:
        _monitors.pop(id(arm), None)
        return None
    return monitor


def collision_at_rest(arm: Any, monitor: ContactMonitor) -> str:
    """Why detection cannot run on this arm, or "": waits for the estimate to settle and, when the
    arm is at rest yet a joint reads above its upper threshold, the model does not describe the
    arm's torques (movrek-sim --physics simple runs each joint as an independent body, not the
    URDF's chain), or the arm rests against something."""
    first = monitor.latest()["status_number"]
    deadline = time.monotonic() + SETTLE_TIMEOUT_SECONDS
    while (estimate := monitor.latest())["status_number"] < first + SETTLE_STATUSES:
        if time.monotonic() > deadline:
            return ""  # no statuses: nothing to judge yet
        time.sleep(0.01)
    if not estimate["collision_mask"] or max(abs(v) for v in arm.get_arm_status()["dq"]) > AT_REST_SPEED:
        return ""
    joint = (estimate["collision_mask"] & -estimate["collision_mask"]).bit_length() - 1
    return (f"contact detection off: at rest the arm reads {abs(estimate['external_torque'][joint]):.1f} N·m from "
            f"outside on joint {joint}, above {estimate['upper'][joint]:.1f}: detection needs the arm's chain as its "
            "URDF describes it (movrek-sim --physics simple runs every joint as an independent body), or the arm "
            "rests against something")


def start_contact_monitor(arm: Any, model: Model | None = None,
                          thresholds: ContactThresholds | str | os.PathLike[str] | None = None,
                          gain: float = 100.0, check: bool = True) -> ContactMonitor | None:
    """Starts the contact monitor on `arm` (a movrek_usb.Arm) with `model` (the virtual arm's by
    default) and `thresholds` (ContactThresholds, a file, or None for the file of
    thresholds_file_for). None, with the one-line note logged, when the model's URDF has no
    thresholds, or (`check`) when the arm at rest already reads a collision (collision_at_rest).
    ValueError for thresholds that cannot be used, or when a monitor runs on the arm already.
    Close it (or use it as a context manager) to stop it."""
    if model is None:
        from .cartesian import load_model
        model = load_model()
    if not isinstance(thresholds, ContactThresholds):
        path, note = thresholds_file_for(model.urdf_path, thresholds)
        if path is None:
            _log.warning(note)
            return None
        thresholds = load_thresholds(path)
    monitor = ContactMonitor(arm, model, thresholds, gain)
    if check and (note := collision_at_rest(arm, monitor)):
        monitor.close()
        _log.warning(note)
        return None
    _monitors[id(arm)] = weakref.ref(monitor)
    return monitor
