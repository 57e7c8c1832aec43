"""movrek view: the arm live in Foxglove, served over Foxglove's WebSocket protocol."""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import sys
import time

from ..connection import Failure, Link, open_arm, read_feedback
from .common import Commands, Interrupted, camera_option, cameras_line, cameras_of, positive_seconds
from .contact import add_contact_options, contact_monitored

FEEDBACK_SECONDS = 1.0  # the motor feedback is a blocking request: once a second
FEEDBACK_TIMEOUT = 0.5


def register(commands: Commands) -> None:
    sub = commands.add("view", cmd_view, "serve the arm live to Foxglove (ws://HOST:PORT), until Ctrl-C", json=False)
    sub.add_argument("--port", type=int, default=8765, help="default 8765, Foxglove's; 0 takes a free port")
    sub.add_argument("--host", default="127.0.0.1",
                     help="the address to listen on (default 127.0.0.1: this machine only)")
    sub.add_argument("--allow-stop", action="store_true",
                     help="let clients publish on emergency_stop to stop the arm")
    sub.add_argument("--rate", type=float, help="at most this many statuses a second (default: every one)")
    sub.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: until Ctrl-C)")
    sub.add_argument("--camera", type=camera_option, action="append", default=[], metavar="NAME=SOURCE",
                     help="a camera to serve on /camera/NAME/image/compressed, e.g. front=zmq://127.0.0.1:5560/front "
                     "(repeat for more)")
    add_contact_options(sub, reflex=False)


def cmd_view(args: argparse.Namespace) -> int:
    """Holds the port itself, so it shows the commands its own process sends (none but a stop);
    runs the contact monitor, whose estimates it serves, unless --no-contact; reconnects after a
    pulled cable, as monitor does, and says so on /movrek/link."""
    from ..view import LiveView, motors_note

    try:
        loopback = ipaddress.ip_address(args.host).is_loopback
    except ValueError:
        loopback = args.host == "localhost"
    if args.allow_stop and not loopback:
        print(f"movrek view: warning: any client that reaches {args.host} can stop the arm", file=sys.stderr)
    cameras = cameras_of(args)
    arm = open_arm(args.device)
    link = Link(arm)
    contact = contextlib.ExitStack()  # the contact monitor, whose estimates the view serves
    try:
        contact.enter_context(contact_monitored(args, arm, "view"))
        view = LiveView(arm, port=args.port, host=args.host, allow_stop=args.allow_stop, rate=args.rate,
                        cameras=cameras)
    except (RuntimeError, Failure) as error:  # CameraError among them; thresholds refused
        contact.close()
        arm.disconnect()
        raise Failure(str(error)) from None
    print(f"serving ws://{args.host}:{view.port} (Foxglove: open connection)", flush=True)
    view.note("link", {"up": True, "device": args.device})
    started, last_feedback = time.monotonic(), 0.0
    interrupted = False
    try:
        while args.seconds is None or time.monotonic() - started < args.seconds:
            time.sleep(0.1)
            if change := link.check():
                print(f"{time.monotonic() - started:.1f} s: link {change} ({args.device})", flush=True)
                view.note("link", {"up": change == "back", "device": args.device})
            now = time.monotonic()
            if link.up and now - last_feedback >= FEEDBACK_SECONDS:
                last_feedback = now
                if feedback := read_feedback(arm, FEEDBACK_TIMEOUT):
                    view.note("motors", motors_note(feedback))
    except KeyboardInterrupt:
        interrupted = True
    finally:
        summary = view.close()
        contact.close()
        arm.disconnect()
    line = (f"served {summary['statuses']} statuses, dropped {summary['dropped']}, "
            f"{summary['stop_requests']} stop requests, {link.losses} link losses{cameras_line(summary)}")
    if interrupted:
        raise Interrupted(f"interrupted; {line}")
    print(line)
    return 0
