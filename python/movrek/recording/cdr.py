"""The firmware's records as CDR messages with ros2msg schemas, encoded and decoded a batch at a
time. Every field of a record has a fixed size, so each kind's messages are one fixed-size byte
image: a NumPy dtype lays the CDR fields out at their aligned offsets, and a batch of rows
becomes a batch of messages by a copy per field, not per record."""

from __future__ import annotations

from functools import lru_cache

import numpy as np

CDR_LITTLE_ENDIAN = b"\x00\x01\x00\x00"  # the encapsulation header before every message
PACKAGE = "movrek"
HOST_FIELDS = ("number", "host_time_ns")  # the stream's, not the firmware's: a message's log time stands for them
# Structures inside a record, by field name, as their own message types.
NESTED_TYPES = {"gripper": "GripperStatus"}
SEPARATOR = "=" * 80  # between a ros2msg definition and each type it uses
_MSG_TYPES = {
    ("u", 1): "uint8", ("u", 2): "uint16", ("u", 4): "uint32", ("u", 8): "uint64",
    ("i", 1): "int8", ("i", 2): "int16", ("i", 4): "int32", ("i", 8): "int64",
    ("f", 4): "float32", ("f", 8): "float64", ("b", 1): "bool",
}


def type_name(kind: str) -> str:
    """arm_status: movrek/msg/ArmStatus."""
    return f"{PACKAGE}/msg/{kind.title().replace('_', '')}"


def pad(data: bytearray, alignment: int) -> None:
    """CDR aligns each value to its size, counted from after the encapsulation header."""
    data += bytes(-(len(data) - len(CDR_LITTLE_ENDIAN)) % alignment)


def firmware_fields(dtype: np.dtype) -> list[str]:
    return [name for name in dtype.names or () if name not in HOST_FIELDS]


def _leaf(field: np.dtype) -> tuple[np.dtype, int]:
    """A field's element type and how many of them (a fixed-size array or one)."""
    if field.subdtype:
        base, shape = field.subdtype
        return base, int(np.prod(shape))
    return field, 1


def definition(dtype: np.dtype) -> str:
    """The ros2msg text of a record's fields, each nested structure after it as `MSG: ...`."""
    lines, nested = [], []
    for name in firmware_fields(dtype):
        field = dtype[name]
        if field.names:
            nested_type = f"{PACKAGE}/{NESTED_TYPES[name]}"
            lines.append(f"{nested_type} {name}")
            nested.append(f"{SEPARATOR}\nMSG: {nested_type}\n{definition(field)}")
            continue
        base, count = _leaf(field)
        msg_type = _MSG_TYPES[(base.kind, base.itemsize)]
        lines.append(f"{msg_type}[{count}] {name}" if field.subdtype else f"{msg_type} {name}")
    return "\n".join(lines) + "\n" + "".join(nested)


def _layout(dtype: np.dtype, offset: int) -> tuple[dict, int]:
    """The dtype description of a record's firmware fields at their CDR offsets from `offset` (CDR
    aligns each value to its own size, counted from after the encapsulation header), and where
    the next field would start."""
    names, formats, offsets = [], [], []
    for name in firmware_fields(dtype):
        field = dtype[name]
        if field.names:
            inner, end = _layout(field, offset)
            start = min(inner["offsets"]) if inner["offsets"] else offset
            inner["offsets"] = [value - start for value in inner["offsets"]]
            inner["itemsize"] = end - start
            names.append(name), formats.append(np.dtype(inner)), offsets.append(start)
            offset = end
            continue
        base, _ = _leaf(field)
        offset += -(offset - len(CDR_LITTLE_ENDIAN)) % base.itemsize
        names.append(name), formats.append(field.newbyteorder("<") if field.byteorder == ">" else field)
        offsets.append(offset)
        offset += field.itemsize
    return {"names": names, "formats": formats, "offsets": offsets}, offset


@lru_cache(maxsize=64)
def message_dtype(dtype: np.dtype) -> np.dtype:
    """A whole message: the encapsulation header, then the record's fields where CDR puts them."""
    description, end = _layout(dtype, len(CDR_LITTLE_ENDIAN))
    description["names"].insert(0, "encapsulation")
    description["formats"].insert(0, np.dtype(f"V{len(CDR_LITTLE_ENDIAN)}"))
    description["offsets"].insert(0, 0)
    description["itemsize"] = end
    return np.dtype(description)


def _copy(target: np.ndarray, rows: np.ndarray) -> None:
    for name in target.dtype.names:
        if name == "encapsulation":
            continue
        if target.dtype[name].names:
            _copy(target[name], rows[name])
        else:
            target[name] = rows[name]


def encode(rows: np.ndarray) -> np.ndarray:
    """A batch of rows of one record kind as CDR messages: a 2-D uint8 array, a message per row."""
    messages = np.zeros(len(rows), message_dtype(rows.dtype))
    messages["encapsulation"] = np.frombuffer(CDR_LITTLE_ENDIAN, f"V{len(CDR_LITTLE_ENDIAN)}")[0]
    _copy(messages, rows)
    return messages.view(np.uint8).reshape(len(rows), messages.dtype.itemsize)


def decode(messages: list[bytes], dtype: np.dtype) -> np.ndarray:
    """Messages of the kind whose rows have `dtype`, back into rows with the firmware's fields."""
    layout = message_dtype(dtype)
    if any(len(message) != layout.itemsize or message[:4] != CDR_LITTLE_ENDIAN for message in messages):
        raise ValueError(f"not {layout.itemsize}-byte little-endian CDR messages of this kind")
    return np.frombuffer(b"".join(messages), layout)
