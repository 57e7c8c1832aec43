"""The firmware's side of a recording: movrek.mcap, every record in the firmware's own terms as
JSON with JSON schemas (Foxglove and the `mcap` CLI read it), one channel per kind of record:
/movrek/arm_status, /movrek/gripper_status and one per command kind (/movrek/mit_command, ...)."""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
from mcap.reader import make_reader
from mcap.writer import Writer

from ..firmware import JOINT_COUNT

FILE_NAME = "movrek.mcap"
ARM_STATUS, GRIPPER_STATUS = "arm_status", "gripper_status"
HOST_FIELDS = ("number", "host_time_ns")  # the stream's, not the firmware's: the log time stands for them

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


class JsonMcap:
    """Writes movrek.mcap: a channel per record kind of `kinds` (name: row dtype)."""

    def __init__(self, path: Path, kinds: Mapping[str, np.dtype]) -> None:
        self._stream = open(path, "wb")
        self._writer = Writer(self._stream)
        self._writer.start(profile="", library="movrek")
        self._schemas = {kind: schema_of(kind, dtype) for kind, dtype in kinds.items()}
        self._channels = {}
        for kind, schema in self._schemas.items():
            schema_id = self._writer.register_schema(schema["title"], "jsonschema", json.dumps(schema).encode())
            self._channels[kind] = self._writer.register_channel(topic(kind), "json", schema_id)

    def write(self, kind: str, rows: np.ndarray, log_times_ns: np.ndarray) -> None:
        """The statuses' publish time is the firmware's clock; other records have none of their own."""
        publish_times = rows["timestamp_us"] * 1000 if kind == ARM_STATUS else log_times_ns
        sequences = rows["seq"].tolist() if "seq" in (rows.dtype.names or ()) else [0] * len(rows)
        for message, log_time, publish_time, sequence in zip(
            as_dicts(rows, self._schemas[kind]), log_times_ns.tolist(), publish_times.tolist(), sequences
        ):
            self._writer.add_message(
                channel_id=self._channels[kind],
                log_time=log_time,
                publish_time=publish_time,
                sequence=sequence & 0xFFFFFFFF,
                data=json.dumps(message).encode(),
            )

    def finish(self) -> None:
        self._writer.finish()
        self._stream.close()


def read_messages(path: Path, kinds: Iterable[str]) -> dict[str, list[tuple[int, dict[str, Any]]]]:
    """(log time ns, message) of each kind asked for, in log-time order."""
    found: dict[str, list[tuple[int, dict[str, Any]]]] = {kind: [] for kind in kinds}
    by_topic = {topic(kind): messages for kind, messages in found.items()}
    with open(path, "rb") as stream:
        for _, channel, message in make_reader(stream).iter_messages(topics=list(by_topic)):
            by_topic[channel.topic].append((message.log_time, json.loads(message.data)))
    return found
