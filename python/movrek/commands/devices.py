"""movrek list, movrek udev: which serial device is the arm, and a udev rule for it."""

from __future__ import annotations

import argparse
import os
from typing import Any

from .. import device as devices
from ..cameras import find_cameras
from ..connection import Failure
from .common import Commands, console, emit_json


def register(commands: Commands) -> None:
    sub = commands.add("list", cmd_list, "serial devices that may be the arm, and whether you can open them", device=False)
    sub.add_argument("paths", nargs="*", metavar="PATH", help="more devices to check")
    sub.add_argument("--cameras", action="store_true", help="only the cameras (V4L2 devices), and whether they open")
    sub = commands.add("udev", cmd_udev, "a udev rule for the arm: group dialout, mode 0660, /dev/movrek-arm")
    sub.add_argument("--vendor", help="USB vendor id (hex), instead of reading it from the device")
    sub.add_argument("--product", help="USB product id (hex)")


def camera_lines(found: list[dict[str, Any]]) -> list[str]:
    if not found:
        return ["cameras: none found (looked at /dev/video*)"]
    lines = ["cameras:"]
    for camera in found:
        if camera["can_open"]:
            verdict = f"[green]can open[/]: {camera['width']}x{camera['height']} at {camera['fps']:g} fps"
        else:
            verdict = f"[red]cannot open[/]: {camera['problem']}"
        lines.append(f"  {camera['source']}  {verdict}")
    return lines


def list_cameras(args: argparse.Namespace) -> int:
    found = find_cameras()
    if args.json:
        emit_json(found)
    else:
        console().print("\n".join(camera_lines(found)), soft_wrap=True)
    return 0


def cmd_list(args: argparse.Namespace) -> int:
    if args.cameras:
        return list_cameras(args)
    paths = devices.candidate_paths() + args.paths
    found, seen = [], set()
    for path in paths:
        device = devices.inspect(path)
        if device.target not in seen:
            seen.add(device.target)
            found.append(device)
    if not found:
        if not args.json:
            console().print("\n".join(camera_lines(find_cameras())), soft_wrap=True)
        raise Failure("no serial devices found (looked at /dev/serial/by-id/* and /dev/ttyACM*)")
    if args.json:
        emit_json(
            [
                {
                    "path": d.path,
                    "device": d.target,
                    "usb": vars(d.usb) if d.usb else None,
                    "can_open": d.problem is None and not d.users,
                    "problem": d.problem,
                    "in_use_by": d.users,
                }
                for d in found
            ]
        )
        return 0
    out = console()
    for d in found:
        name = d.path if d.path == d.target else f"{d.path} -> {d.target}"
        ids = (
            f"USB {d.usb.vendor}:{d.usb.product} serial {d.usb.serial or '-'} {d.usb.name or ''}".rstrip()
            if d.usb
            else "not a USB device"
        )
        if d.problem:
            verdict = f"[red]cannot open[/]: {d.problem}"
        elif d.users:
            verdict = f"[yellow]in use[/] by {', '.join(d.users)}"
        else:
            verdict = "[green]can open[/]"
        out.print(f"{name}\n  {ids}\n  {verdict}", soft_wrap=True)
    out.print("\n".join(camera_lines(find_cameras())), soft_wrap=True)
    return 0


def cmd_udev(args: argparse.Namespace) -> int:
    if args.vendor or args.product:
        if not (args.vendor and args.product):
            raise Failure("give both --vendor and --product, or neither (then they are read from the device)")
        ids = devices.UsbIds(vendor=args.vendor.lower(), product=args.product.lower())
    else:
        target = os.path.realpath(args.device)
        if not os.path.exists(target):
            raise Failure(f"{args.device}: no such device (give --vendor and --product instead)")
        found = devices.usb_ids(target)
        if found is None:
            raise Failure(f"{args.device}: not a USB device, no vendor/product ids in sysfs (give --vendor and --product)")
        ids = found
    rule = devices.udev_rule(ids)
    if args.json:
        emit_json({"rule": rule, "file": devices.UDEV_RULE_FILE, "symlink": f"/dev/{devices.UDEV_SYMLINK}"})
        return 0
    print(f"# group dialout, mode 0660, and the stable name /dev/{devices.UDEV_SYMLINK}")
    print(rule)
    print("# to install it and apply it to a device already plugged in:")
    print(f"echo '{rule}' | sudo tee {devices.UDEV_RULE_FILE}")
    print("sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty")
    return 0
