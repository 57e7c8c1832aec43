"""movrek record, movrek plot, movrek recover, movrek export: the arm's telemetry and commands to a
recording folder, a recording to a picture, an unfinished recording finished, and recordings to a
LeRobot dataset."""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

from ..cameras import CameraError
from ..recording import Recorder
from ..recording.reader import read_recording
from ..stream import TelemetryReader
from ..connection import Failure, Link, open_arm
from ..telemetry import StatusCounts
from .common import (Commands, Interrupted, add_camera_option, cameras_line, cameras_of, console, emit_json,
                     positive_integer, positive_seconds)


def register(commands: Commands) -> None:
    sub = commands.add("record", cmd_record, "record the arm's telemetry and the commands sent to a folder (a ROS 2 bag)")
    sub.add_argument("folder", metavar="FOLDER", type=Path, help="a new folder for the recording")
    sub.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: until Ctrl-C)")
    add_camera_option(sub)
    sub = commands.add("plot", cmd_plot, "plot a recording: commanded and measured positions, else positions, "
                       "velocities and torques", device=False, json=False)
    sub.add_argument("recording", metavar="RECORDING", type=Path, help="a recording folder (or an older .mcap file)")
    sub.add_argument("-o", "--output", required=True, metavar="FILE.png", help="the picture to write (PNG)")
    sub = commands.add("recover", cmd_recover, "finish a recording whose writer stopped before the end (killed, "
                       "a full disk): the summaries its files lack, then metadata.yaml", device=False, json=False)
    sub.add_argument("folder", metavar="FOLDER", type=Path,
                     help="a recording folder, or a `teleop --record` folder (both arms' recordings)")
    sub = commands.add("export", cmd_export, "recordings as episodes of a LeRobot dataset (v3.0): the follower's "
                       "measured positions and the target it chased, on a frame grid", device=False)
    sub.add_argument("recordings", metavar="RECORDING", type=Path, nargs="+",
                     help="a recording folder, or a `teleop --record` folder (leader/ and follower/); one episode each")
    sub.add_argument("--lerobot", required=True, type=Path, metavar="DIR", help="a new folder for the dataset")
    sub.add_argument("--fps", required=True, type=positive_integer, metavar="N", help="frames per second")
    sub.add_argument("--task", required=True, metavar="TEXT", help="what the episodes show, in words")
    sub.add_argument("--append", action="store_true", help="add the episodes to the dataset already in DIR")
    sub.add_argument("--allow-gaps", action="store_true",
                     help="keep frames inside a telemetry gap longer than a frame period (they repeat the sample "
                     "before it) instead of refusing the recording")


def cmd_record(args: argparse.Namespace) -> int:
    """Records with a Recorder, as a user's program would; this process reads the stream too,
    for the live count and to keep the link up."""
    from rich.progress import BarColumn, Progress, TextColumn, TimeRemainingColumn

    arm = open_arm(args.device)
    link = Link(arm)
    out = console()
    progress = Progress(
        TextColumn("recording"), BarColumn(), TextColumn("{task.fields[statuses]} statuses"), TimeRemainingColumn(),
        console=out, disable=not sys.stdout.isatty(),
    )
    recording = Recorder(arm, args.folder, cameras=cameras_of(args))
    try:
        recording.start()
    except CameraError as error:
        arm.disconnect()
        raise Failure(str(error)) from None
    except FileExistsError:
        arm.disconnect()
        raise Failure(f"{args.folder}: already exists (give a new folder)") from None
    except OSError as error:
        arm.disconnect()
        raise Failure(f"{args.folder}: {error.strerror}") from None
    reader, seen = TelemetryReader(arm), StatusCounts()
    limit = args.seconds or math.inf  # no --seconds: until Ctrl-C
    started = time.monotonic()
    interrupted = False
    try:
        with progress:
            task = progress.add_task("record", total=args.seconds, statuses=0)
            while (elapsed := time.monotonic() - started) < limit:
                seen.add(reader.read(timeout=0.1).arm_status)
                if change := link.check():
                    out.print(f"{elapsed:.1f} s: link {change}")
                progress.update(task, completed=elapsed, statuses=seen.received)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        try:
            summary = recording.stop()
        except RuntimeError as error:
            raise Failure(str(error)) from None
        finally:
            arm.disconnect()
    seconds = min(time.monotonic() - started, limit)
    statuses, records = summary["statuses"], summary["records"]
    commands = sum(records.values()) - records["arm_status"] - records["gripper_status"]
    result = {
        "folder": str(args.folder),
        "seconds": seconds,
        "arm_status_messages": records["arm_status"],
        "gripper_status_messages": records["gripper_status"],
        "commands": commands,
        "rate_hz": records["arm_status"] / seconds if seconds else 0.0,
        "missing": statuses["missing"],
        "lost": summary["lost"],
        "link_losses": link.losses,
    }
    if "cameras" in summary:
        result["cameras"] = summary["cameras"]
    line = (
        f"{args.folder}: {result['arm_status_messages']} ArmStatus, {result['gripper_status_messages']} GripperStatus "
        f"and {commands} command messages in {seconds:.1f} s ({result['rate_hz']:.1f} statuses/s), "
        f"{result['missing']} missing (seq gaps), {link.losses} link losses{cameras_line(summary)}"
    )
    if interrupted:
        raise Interrupted(f"interrupted; {line}")
    if args.json:
        emit_json(result)
    else:
        print(line)
    return 0


def cmd_plot(args: argparse.Namespace) -> int:
    from ..recording.plot import plot, read_gripper_commands

    statuses, commands, _, _ = read_recording(args.recording, "plot")
    if not statuses:
        raise Failure(f"{args.recording}: no ArmStatus messages to plot")
    try:
        plot(statuses, commands, args.output, args.recording.name, read_gripper_commands(args.recording))
    except OSError as error:
        raise Failure(f"{args.output}: {error.strerror}") from None
    seconds = (statuses[-1][0] - statuses[0][0]) / 1e9
    sent = f" and {len(commands)} commands" if commands else ""
    print(f"{args.output}: {len(statuses)} statuses{sent} over {seconds:.2f} s")
    return 0


def cmd_recover(args: argparse.Namespace) -> int:
    from ..recording.episode import TELEOP_PARTS, is_teleop
    from ..recording.recover import RecoveryError, recover

    folders = [args.folder / part for part in TELEOP_PARTS] if is_teleop(args.folder) else [args.folder]
    try:
        lines = [line for folder in folders for line in recover(folder)]
    except RecoveryError as error:
        raise Failure(str(error)) from None
    except OSError as error:
        raise Failure(f"{error.filename or args.folder}: {error.strerror}") from None
    print("\n".join(lines) if lines else f"{args.folder}: finished already, nothing to recover")
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    """Reads every recording first: a refused one leaves the dataset as it was."""
    from mcap.exceptions import McapError

    from ..recording.episode import EpisodeError, read_episode
    from ..recording.lerobot_dataset import DatasetError, write_dataset

    episodes = []
    for path in args.recordings:
        try:
            episodes.append(read_episode(path, args.fps, allow_gaps=args.allow_gaps))
        except EpisodeError as error:
            raise Failure(str(error)) from None
        except OSError as error:
            raise Failure(f"{path}: {error.strerror}") from None
        except (McapError, ValueError, KeyError) as error:
            raise Failure(f"{path}: not a movrek recording ({error})") from None
    try:
        dataset = write_dataset(args.lerobot, episodes, args.fps, args.task, append=args.append)
    except DatasetError as error:
        raise Failure(str(error)) from None
    except OSError as error:
        raise Failure(f"{args.lerobot}: {error.strerror}") from None
    first = dataset.episodes - len(episodes)
    lines = []
    for index, episode in enumerate(episodes, first):
        dropped = ", ".join(f"{count} {name}" for name, count in episode.dropped.items())
        lines.append(f"{episode.source}: episode {index}, {len(episode)} frames"
                     + (f"; before frame 0, dropped {dropped}" if dropped else "")
                     + "".join(f"; {note}" for note in episode.notes))
    lines.append(f"{args.lerobot}: {len(episodes)} episodes, {sum(map(len, episodes))} frames at {args.fps} fps "
                 f"added; the dataset holds {dataset.episodes} episodes, {dataset.frames} frames")
    if args.json:
        emit_json({
            "dataset": str(args.lerobot),
            "episodes": [{"recording": str(episode.source), "episode_index": index, "frames": len(episode),
                          "dropped": episode.dropped, "notes": episode.notes}
                         for index, episode in enumerate(episodes, first)],
            "total_episodes": dataset.episodes,
            "total_frames": dataset.frames,
        })
    else:
        print("\n".join(lines))
    return 0
