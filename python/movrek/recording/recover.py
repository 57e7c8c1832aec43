"""`movrek recover`: a recording folder whose writer stopped before the end (killed, a power cut, a
full disk) finished from what it holds, so that ROS 2 tools open it too. Each MCAP file is cut
after its last whole record and given the summary and footer it lacks (its damaged chunks left
out of the index), then metadata.yaml is written from what the bag holds."""

from __future__ import annotations

from collections import Counter
from pathlib import Path

from mcap.records import ChunkIndex

from .firmware_mcap import FILE_NAME
from .mcap_batches import BatchMcap
from .mcap_scan import NotMcap, Scan, scan
from .ros2_bag import METADATA, write_metadata


class RecoveryError(ValueError):
    """A folder that cannot be recovered; the text says which and why."""


def recover(folder: Path) -> list[str]:
    """Finishes `folder`; returns one line for each file it mended (none: it was finished)."""
    if not (folder / FILE_NAME).is_file():
        raise RecoveryError(f"{folder}: not a recording folder (no {FILE_NAME})")
    bags = sorted(path for path in folder.glob("*.mcap") if path.name != FILE_NAME)
    if len(bags) != 1:
        raise RecoveryError(f"{folder}: expected one ROS 2 bag file beside {FILE_NAME}, found {len(bags)}")
    lines = [line for path in (folder / FILE_NAME, bags[0]) if (line := _finish(path))]
    if lines or not (folder / METADATA).exists():
        found = scan(bags[0])
        counts = Counter(found.channels[message.channel_id].topic for message in found.messages())
        times = [message.log_time for message in found.messages()]
        write_metadata(folder, bags[0].name, dict(counts), min(times, default=None), max(times, default=0))
        lines.append(f"{folder / METADATA}: written ({sum(counts.values())} messages)")
    return lines


def _finish(path: Path) -> str:
    """Gives the MCAP file at `path` the summary it lacks; "" when it has one."""
    try:
        found = scan(path)
    except NotMcap as error:
        raise RecoveryError(f"{path}: cannot be recovered: {error}") from None
    if not found.ending:
        return ""
    readable = [chunk for chunk in found.chunks if not chunk.damage]
    with open(path, "r+b") as stream:
        stream.truncate(found.data_end)
        stream.seek(found.data_end)
        BatchMcap.resumed(stream, sorted(found.schemas.values(), key=lambda schema: schema.id),
                          sorted(found.channels.values(), key=lambda channel: channel.id),
                          [_index(chunk) for chunk in readable], _counts(found)).finish()
    skipped = f", {len(found.damaged)} damaged chunks left out" if found.damaged else ""
    return f"{path}: {found.ending}: cut at byte {found.data_end}, summary written " \
           f"({len(found.messages())} messages in {len(readable)} chunks{skipped})"


def _index(chunk) -> ChunkIndex:
    """A chunk's index entry, without message indexes (an empty map says there are none)."""
    return ChunkIndex(message_start_time=chunk.start_time, message_end_time=chunk.end_time,
                      chunk_start_offset=chunk.offset, chunk_length=chunk.end - chunk.offset,
                      message_index_offsets={}, message_index_length=0, compression=chunk.compression,
                      compressed_size=chunk.compressed_size, uncompressed_size=chunk.uncompressed_size)


def _counts(found: Scan) -> dict[int, int]:
    return dict(Counter(message.channel_id for message in found.messages()))
