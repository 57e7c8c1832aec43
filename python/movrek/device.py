"""Serial devices that may be the arm: where they are, what sysfs says about them, and
whether this user can open them (and if not, why and what fixes it)."""

from __future__ import annotations

import glob
import grp
import os
import pwd
import stat
from dataclasses import dataclass, field

UDEV_RULE_FILE = "/etc/udev/rules.d/99-movrek.rules"
UDEV_SYMLINK = "movrek-arm"


@dataclass
class UsbIds:
    vendor: str
    product: str
    serial: str | None = None
    manufacturer: str | None = None
    name: str | None = None


@dataclass
class Device:
    path: str
    target: str  # the device node the path resolves to
    usb: UsbIds | None = None
    problem: str | None = None  # why this user cannot open it; None when it can
    users: list[str] = field(default_factory=list)  # other processes that have it open


def candidate_paths() -> list[str]:
    return sorted(glob.glob("/dev/serial/by-id/*")) + sorted(glob.glob("/dev/ttyACM*"))


def _read(path: str) -> str | None:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def usb_ids(target: str, sysfs: str = "/sys") -> UsbIds | None:
    """The USB vendor/product ids and strings of a tty, from the USB device above it in sysfs."""
    devices_root = os.path.realpath(os.path.join(sysfs, "devices"))
    node = os.path.realpath(os.path.join(sysfs, "class", "tty", os.path.basename(target), "device"))
    while node.startswith(devices_root + os.sep):
        vendor = _read(os.path.join(node, "idVendor"))
        if vendor:
            return UsbIds(
                vendor=vendor,
                product=_read(os.path.join(node, "idProduct")) or "",
                serial=_read(os.path.join(node, "serial")),
                manufacturer=_read(os.path.join(node, "manufacturer")),
                name=_read(os.path.join(node, "product")),
            )
        node = os.path.dirname(node)
    return None


def _pty_index(target: str) -> int | None:
    head, name = os.path.split(target)
    return int(name) if head == "/dev/pts" and name.isdigit() else None


def _process_name(pid: str) -> str:
    return _read(f"/proc/{pid}/comm") or "?"


def open_by_others(target: str) -> list[str]:
    """Other processes holding the device open, as 'name (pid N)'.

    For a pseudo-terminal, the process holding its master side is the far end (the
    virtual arm), not a competing user, so it is left out."""
    pty_index = _pty_index(target)
    users = []
    for fd_dir in glob.glob("/proc/[0-9]*/fd"):
        pid = fd_dir.split("/")[2]
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue  # gone, or another user's process
        holds_device = holds_master = False
        for fd in fds:
            try:
                link = os.readlink(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if link == target:
                holds_device = True
            elif pty_index is not None and link == "/dev/ptmx":
                info = _read(f"/proc/{pid}/fdinfo/{fd}") or ""
                holds_master |= f"tty-index:\t{pty_index}" in info.splitlines()
        if holds_device and not holds_master:
            users.append(f"{_process_name(pid)} (pid {pid})")
    return users


def _user_name() -> str:
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


def permission_problem(target: str) -> str | None:
    """Why this user may not read and write the device, with the fix; None when it may."""
    if os.access(target, os.R_OK | os.W_OK):
        return None
    info = os.stat(target)
    try:
        group = grp.getgrgid(info.st_gid).gr_name
    except KeyError:
        group = str(info.st_gid)
    try:
        owner = pwd.getpwuid(info.st_uid).pw_name
    except KeyError:
        owner = str(info.st_uid)
    mode = stat.S_IMODE(info.st_mode)
    user = _user_name()
    found = f"permission denied (owner {owner}, group {group}, mode {mode:04o})"
    if group == "dialout" and mode & 0o060 == 0o060:
        return f"{found}: add {user} to dialout (sudo usermod -aG dialout {user}), then log in again"
    return f"{found}: install the udev rule from `movrek udev` (group dialout, mode 0660), then add {user} to dialout"


def kind_problem(target: str, sysfs: str = "/sys") -> str | None:
    """Why the path cannot be a serial device at all, from what it is; None when it may be one.
    A character device is a serial one unless sysfs files it under another subsystem (/dev/null
    under mem); pseudo-terminals, the virtual arm's, are in no subsystem of sysfs."""
    info = os.stat(target)
    if stat.S_ISDIR(info.st_mode):
        return "is a directory"
    if not stat.S_ISCHR(info.st_mode):
        return "not a serial device"
    subsystem = os.path.join(sysfs, "dev", "char", f"{os.major(info.st_rdev)}:{os.minor(info.st_rdev)}", "subsystem")
    if os.path.exists(subsystem) and os.path.basename(os.path.realpath(subsystem)) != "tty":
        return "not a serial device"
    return None


def inspect(path: str) -> Device:
    target = os.path.realpath(path)
    device = Device(path=path, target=target)
    if not os.path.exists(target):
        device.problem = "no such device"
        return device
    device.problem = kind_problem(target)
    if device.problem:
        return device
    device.usb = usb_ids(target)
    device.problem = permission_problem(target)
    device.users = open_by_others(target)
    return device


def check_openable(path: str) -> None:
    """Raises ValueError with one line saying why the device cannot be opened."""
    device = inspect(path)
    if device.problem == "no such device":
        raise ValueError(f"{path}: no such device (is the arm plugged in? `movrek list` shows serial devices)")
    if device.problem:
        raise ValueError(f"{path}: {device.problem}")
    if device.users:
        raise ValueError(f"{path}: in use by {', '.join(device.users)}")


def udev_rule(ids: UsbIds) -> str:
    return (
        f'SUBSYSTEM=="tty", ATTRS{{idVendor}}=="{ids.vendor}", ATTRS{{idProduct}}=="{ids.product}", '
        f'GROUP="dialout", MODE="0660", SYMLINK+="{UDEV_SYMLINK}"'
    )
