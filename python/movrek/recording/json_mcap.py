"""The firmware's side of a recording: movrek.mcap, every record in the firmware's own terms, one
channel per kind of record: /movrek/arm_status, /movrek/gripper_status and one per command kind
(/movrek/mit_command, ...). Written as CDR with ros2msg schemas (Foxglove, the `mcap` CLI and
rosbags read it), a batch at a time; recordings made before hold JSON with JSON schemas, and
read_messages reads both into the same dicts, shaped as the JSON schemas below say."""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from ..firmware import JOINT_COUNT
from ..stream import KINDS
from . import cdr
from .cdr import HOST_FIELDS
from .mcap_batches import BatchMcap

FILE_NAME = "movrek.mcap"
ARM_STATUS, GRIPPER_STATUS = "arm_status", "gripper_status"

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


def read_messages(path: Path, kinds: Iterable[str]) -> dict[str, list[tuple[int, dict[str, Any]]]]:
    """(log time ns, message) of each kind asked for, in log-time order, from a movrek.mcap of
    either encoding."""
    from mcap.reader import make_reader  # not needed by the writer process, whose start-up it would slow

    found: dict[str, list[tuple[int, dict[str, Any]]]] = {kind: [] for kind in kinds}
    kind_of = {topic(kind): kind for kind in found}
    encoded: dict[str, tuple[list[int], list[bytes]]] = {kind: ([], []) for kind in found}
    with open(path, "rb") as stream:
        for _, channel, message in make_reader(stream).iter_messages(topics=list(kind_of)):
            kind = kind_of[channel.topic]
            if channel.message_encoding == "json":
                found[kind].append((message.log_time, json.loads(message.data)))
            else:
                encoded[kind][0].append(message.log_time)
                encoded[kind][1].append(message.data)
    for kind, (log_times, messages) in encoded.items():
        if messages:
            dtype = KINDS[kind][1]
            found[kind] = list(zip(log_times, as_dicts(cdr.decode(messages, dtype), schema_of(kind, dtype))))
    return found
