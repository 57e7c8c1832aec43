"""The firmware's side of a recording: movrek.mcap, every record in the firmware's own terms, one
channel per kind of record: /movrek/arm_status, /movrek/gripper_status and one per command kind
(/movrek/mit_command, ...). Written as CDR with ros2msg schemas (Foxglove, the `mcap` CLI and
rosbags read it), a batch at a time; recordings made before hold JSON with JSON schemas, and
read_messages reads both into the same dicts, shaped as the JSON schemas below say, front to back
(mcap_scan): what a writer that died left, and every chunk whose checksum holds. read_folder also
says when a folder was never finished."""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from ..firmware import JOINT_COUNT
from ..stream import ARM_STATUS, KINDS
from . import cdr
from .cdr import HOST_FIELDS
from .mcap_batches import BatchMcap
from .mcap_scan import FoundChunk, Scan, scan
from .ros2_bag import METADATA

FILE_NAME = "movrek.mcap"
GRIPPER_STATUS = "gripper_status"

_six_numbers = {"type": "array", "items": {"type": "number"}, "minItems": JOINT_COUNT, "maxItems": JOINT_COUNT}
GRIPPER_SCHEMA: dict[str, Any] = {
    "title": "movrek.GripperStatus",
    "type": "object",
    "properties": {
        "q": {"type": "number", "description": "position, rad"},
        "dq": {"type": "number", "description": "velocity, rad/s"},
        "tau": {"type": "number", "description": "torque, N·m"},
        "temp_c": {"type": "number", "description": "temperature, °C"},
        "enabled": {"type": "boolean"},
    },
    "required": ["q", "dq", "tau", "temp_c", "enabled"],
}
ARM_SCHEMA: dict[str, Any] = {
    "title": "movrek.ArmStatus",
    "type": "object",
    "properties": {
        "mode": {"type": "integer", "description": "firmware mode: 0 idle, 1 session, 2 homing, 3 emergency stop"},
        "seq": {"type": "integer", "description": "counts up with every ArmStatus the firmware sends"},
        "timestamp_us": {"type": "integer", "description": "firmware clock, µs"},
        "q": {**_six_numbers, "description": "joint positions, rad"},
        "dq": {**_six_numbers, "description": "joint velocities, rad/s"},
        "tau": {**_six_numbers, "description": "joint torques, N·m"},
        "gripper": GRIPPER_SCHEMA,
    },
    "required": ["mode", "seq", "timestamp_us", "q", "dq", "tau", "gripper"],
}


def topic(kind: str) -> str:
    return f"/movrek/{kind}"


def schema_of(kind: str, dtype: np.dtype) -> dict[str, Any]:
    """The JSON schema of a kind: the statuses' as they always were, a command's from its fields."""
    if kind in (ARM_STATUS, GRIPPER_STATUS):
        return ARM_SCHEMA if kind == ARM_STATUS else GRIPPER_SCHEMA

    def of(field: np.dtype) -> dict[str, Any]:
        if field.names:
            names = [name for name in field.names if name not in HOST_FIELDS]
            return {"type": "object", "properties": {name: of(field[name]) for name in names}, "required": names}
        if field.subdtype:
            base, shape = field.subdtype
            return {"type": "array", "items": of(base), "minItems": shape[0], "maxItems": shape[0]}
        return {"type": {"f": "number", "b": "boolean"}.get(field.kind, "integer")}

    return {"title": "movrek." + kind.title().replace("_", ""), **of(dtype)}


def as_dicts(rows: np.ndarray, schema: dict[str, Any]) -> list[dict[str, Any]]:
    """Rows of a record kind as the JSON objects its schema describes, a column at a time."""
    properties = schema["properties"]
    columns = []
    for name, field in properties.items():
        column = rows[name]
        if field["type"] == "object":
            columns.append(as_dicts(column, field))
        else:
            columns.append((column.astype(bool) if field["type"] == "boolean" else column).tolist())
    return [dict(zip(properties, values)) for values in zip(*columns)]


class FirmwareMcap:
    """Writes movrek.mcap: a channel per record kind of `kinds` (name: row dtype)."""

    def __init__(self, path: Path, kinds: Mapping[str, np.dtype]) -> None:
        self._stream = open(path, "wb")
        self._writer = BatchMcap(self._stream)
        self._channels = {}
        for kind, dtype in kinds.items():
            schema_id = self._writer.register_schema(cdr.type_name(kind), "ros2msg", cdr.definition(dtype).encode())
            self._channels[kind] = self._writer.register_channel(topic(kind), "cdr", schema_id)

    def write(self, kind: str, rows: np.ndarray, log_times_ns: np.ndarray) -> None:
        """The statuses' publish time is the firmware's clock; other records have none of their own."""
        publish_times = rows["timestamp_us"] * 1000 if kind == ARM_STATUS else log_times_ns
        sequences = rows["seq"] if "seq" in (rows.dtype.names or ()) else np.zeros(len(rows), np.int64)
        self._writer.add_messages(self._channels[kind], log_times_ns, publish_times, sequences, cdr.encode(rows))

    def finish(self) -> None:
        self._writer.finish()
        self._stream.close()


class Recorded(dict[str, list[tuple[int, dict[str, Any]]]]):
    """(log time ns, message) of each kind asked for, in log-time order, and one line for each
    fault found in the file (`damage`; none when it is whole); `gaps` names each damaged chunk
    inside it, whose messages are missing."""

    def __init__(self, kinds: Iterable[str]) -> None:
        super().__init__({kind: [] for kind in kinds})
        self.damage: list[str] = []
        self.gaps: list[str] = []


def read_messages(path: Path, kinds: Iterable[str]) -> Recorded:
    """The messages of each kind asked for, from a movrek.mcap of either encoding: every chunk
    whose checksum holds, also when the file has no summary (its writer stopped before the end).
    NotMcap: it is not an MCAP file."""
    found = scan(path)
    recorded = Recorded(kinds)
    wanted = {topic(kind): kind for kind in recorded}
    kind_of = {key: wanted[channel.topic] for key, channel in found.channels.items() if channel.topic in wanted}
    messages = sorted(found.messages(), key=lambda message: message.log_time)
    encoded: dict[str, tuple[list[int], list[bytes]]] = {kind: ([], []) for kind in recorded}
    for message in messages:
        kind = kind_of.get(message.channel_id)
        if kind is None:
            continue
        if found.channels[message.channel_id].message_encoding == "json":
            recorded[kind].append((message.log_time, json.loads(message.data)))
        else:
            encoded[kind][0].append(message.log_time)
            encoded[kind][1].append(message.data)
    for kind, (log_times, data) in encoded.items():
        if data:
            dtype = KINDS[kind][1]
            recorded[kind] = list(zip(log_times, as_dicts(cdr.decode(data, dtype), schema_of(kind, dtype))))
    _note_damage(recorded, path, found, messages)
    return recorded


def _note_damage(recorded: Recorded, path: Path, found: Scan, messages: list[Any]) -> None:
    """Times as seconds since the file's first message."""
    origin = min([message.log_time for message in messages[:1]] +
                 [chunk.start_time for chunk in found.damaged if chunk.end_time], default=0)

    def seconds(time_ns: int) -> str:
        return f"{(time_ns - origin) / 1e9:.3f}"

    def span(chunk: FoundChunk) -> str:
        return f"t={seconds(chunk.start_time)}-{seconds(chunk.end_time)} s" if chunk.end_time else "at an unknown time"

    recorded.gaps = [f"{path}: damaged chunk at byte {chunk.offset}, {span(chunk)} ({chunk.damage})"
                     for chunk in found.damaged]
    recorded.damage = [f"{gap}: skipped, the rest read" for gap in recorded.gaps]
    if found.ending:
        last = messages[-1].log_time if messages else origin
        recover = f"; `movrek recover {path.parent}` finishes it" if path.name == FILE_NAME else ""
        recorded.damage.append(f"{path}: damaged: {len(messages)} records readable up to t={seconds(last)} s "
                               f"({found.ending}{recover})")


def read_folder(path: Path, kinds: Iterable[str]) -> Recorded:
    """A recording folder's messages (read_messages of its movrek.mcap; a file is taken as a
    movrek.mcap, as recordings before the folders were), with a line more when its writer never
    finished it. RecordingError: not a recording folder."""
    if not path.is_dir():
        return read_messages(path, kinds)
    if not (path / FILE_NAME).is_file():
        raise RecordingError(f"{path}: not a recording folder (no {FILE_NAME})")
    recorded = read_messages(path / FILE_NAME, kinds)
    if not (path / METADATA).exists() and not recorded.damage:
        recorded.damage.append(f"{path}: not finished: no {METADATA} (its writer stopped before the end; "
                               f"`movrek recover {path}` finishes it)")
    return recorded


class RecordingError(ValueError):
    """A path that is not a recording; the text says which and why."""
