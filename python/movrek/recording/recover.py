"""`movrek recover`: a recording folder whose writer stopped before the end (killed, a power cut, a
full disk) finished from what it holds, so that ROS 2 tools open it too. Each MCAP file is cut
after its last whole record and given the summary and footer it lacks (its damaged chunks left
out of the index), then metadata.yaml is written from what the bag holds."""

from __future__ import annotations

from collections import Counter, defaultdict
from pathlib import Path
from typing import BinaryIO

import numpy as np
from mcap.records import ChunkIndex

from .firmware_mcap import FILE_NAME
from .mcap_batches import BatchMcap, message_index
from .mcap_scan import FoundChunk, NotMcap, scan
from .ros2_bag import METADATA, cameras_of_topics, topics_with_cameras, write_metadata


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
        cameras = cameras_of_topics([channel.topic for channel in found.channels.values()])
        write_metadata(folder, bags[0].name, dict(counts), min(times, default=None), max(times, default=0),
                       topics_with_cameras(cameras))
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
    # Cut after the last readable chunk, whose message indexes are written anew (they may be cut short).
    cut = readable[-1].end if readable else found.chunks[0].offset if found.chunks else found.data_end
    with open(path, "r+b") as stream:
        stream.truncate(cut)
        stream.seek(cut)
        indexes = [_index(chunk, chunk.indexes, chunk.indexes_end) for chunk in readable[:-1]]
        if readable:
            indexes.append(_index(readable[-1], *_write_indexes(stream, readable[-1])))
        BatchMcap.resumed(stream, sorted(found.schemas.values(), key=lambda schema: schema.id),
                          sorted(found.channels.values(), key=lambda channel: channel.id), indexes,
                          Counter(message.channel_id for message in found.messages())).finish()
    skipped = f", {len(found.damaged)} damaged chunks left out" if found.damaged else ""
    return (f"{path}: {found.ending}: cut at byte {cut}, summary written "
            f"({len(found.messages())} messages in {len(readable)} chunks{skipped})")


def _write_indexes(stream: BinaryIO, chunk: FoundChunk) -> tuple[dict[int, int], int]:
    """The message indexes of `chunk`, written where `stream` is: where each channel's starts, and their end."""
    offsets = {}
    by_channel: dict[int, list[tuple[int, int]]] = defaultdict(list)
    for message, place in zip(chunk.messages, chunk.places):
        by_channel[message.channel_id].append((message.log_time, place))
    for channel_id, entries in by_channel.items():
        offsets[channel_id] = stream.tell()
        stream.write(message_index(channel_id, np.array(entries, np.uint64)))
    return offsets, stream.tell()


def _index(chunk: FoundChunk, indexes: dict[int, int], indexes_end: int) -> ChunkIndex:
    return ChunkIndex(message_start_time=chunk.start_time, message_end_time=chunk.end_time,
                      chunk_start_offset=chunk.offset, chunk_length=chunk.end - chunk.offset,
                      message_index_offsets=indexes, message_index_length=indexes_end - chunk.end,
                      compression=chunk.compression, compressed_size=chunk.compressed_size,
                      uncompressed_size=chunk.uncompressed_size)
