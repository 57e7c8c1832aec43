"""An MCAP file read front to back, a record at a time, trusting nothing that comes after the data:
a writer that died (killed, a power cut, a full disk) leaves no summary and no footer, and may
leave a record cut short. Every chunk's checksum is checked: a damaged chunk is set aside with
why, and the chunks around it are read. What is found is also what `movrek recover` needs to
write the missing summary (mcap_batches.BatchMcap.resumed)."""

from __future__ import annotations

import io
import mmap
import struct
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from mcap.data_stream import ReadDataStream
from mcap.opcode import Opcode
from mcap.records import Channel, Chunk, Message, Schema

from .mcap_batches import MAGIC

_RECORD_HEAD = struct.Struct("<BQ")  # opcode, length of what follows


class NotMcap(ValueError):
    """The file is not an MCAP file at all; the text says why."""


@dataclass
class FoundChunk:
    offset: int  # of its record, from the file's start
    end: int  # where its record ends (its message indexes follow)
    start_time: int  # of its messages, ns, as its record says
    end_time: int
    compression: str = ""
    compressed_size: int = 0
    uncompressed_size: int = 0
    messages: list[Message] = field(default_factory=list)
    places: list[int] = field(default_factory=list)  # where each message's record starts among the chunk's
    damage: str = ""  # why its messages cannot be read; "" when they can
    indexes: dict[int, int] = field(default_factory=dict)  # channel: where its message index after the chunk starts
    indexes_end: int = 0  # where the message indexes after it end


@dataclass
class Scan:
    schemas: dict[int, Schema] = field(default_factory=dict)
    channels: dict[int, Channel] = field(default_factory=dict)
    chunks: list[FoundChunk] = field(default_factory=list)
    loose: list[Message] = field(default_factory=list)  # messages outside any chunk
    data_end: int = 0  # where the last whole record of the data ends
    ending: str = ""  # why the data ends there (no summary, a record cut short); "" when the file is whole

    @property
    def damaged(self) -> list[FoundChunk]:
        return [chunk for chunk in self.chunks if chunk.damage]

    def messages(self) -> list[Message]:
        """Every readable message, in the file's order."""
        found = list(self.loose)
        for chunk in self.chunks:
            found += chunk.messages
        return found


def scan(path: Path) -> Scan:
    """Reads the file at `path` as far as it goes. NotMcap: it does not begin as an MCAP file does."""
    with open(path, "rb") as stream:
        if not stream.read(len(MAGIC)):
            raise NotMcap("an empty file")
        data = mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ)  # read where needed, not all at once
    if data[: len(MAGIC)] != MAGIC:
        raise NotMcap("not an MCAP file")
    found = Scan()
    offset = found.data_end = len(MAGIC)
    while True:
        if offset + _RECORD_HEAD.size > len(data):
            found.ending = "the file ends without its summary" if offset == len(data) else \
                f"the file ends inside a record at byte {offset}"
            return found
        opcode, length = _RECORD_HEAD.unpack_from(data, offset)
        body_start = offset + _RECORD_HEAD.size
        if length > len(data) - body_start:
            found.ending = f"the file ends inside a record at byte {offset}"
            return found
        body = data[body_start : body_start + length]
        if opcode in (Opcode.DATA_END, Opcode.FOOTER):
            whole = data[-len(MAGIC) :] == MAGIC and len(data) > offset + len(MAGIC)
            found.ending = "" if whole else "the file ends inside its summary"
            return found
        try:
            _take(found, opcode, body, offset)
        except Exception as error:  # a record whose own fields do not hold together
            found.ending = f"unreadable record at byte {offset} ({type(error).__name__})"
            return found
        offset = found.data_end = body_start + length


def _take(found: Scan, opcode: int, body: bytes, offset: int) -> None:
    if opcode == Opcode.CHUNK:
        end = offset + _RECORD_HEAD.size + len(body)
        try:
            chunk = Chunk.read(ReadDataStream(io.BytesIO(body)))
        except Exception:
            found.chunks.append(FoundChunk(offset, end, 0, 0, damage="its header does not hold together"))
            return
        found.chunks.append(FoundChunk(offset, end, chunk.message_start_time, chunk.message_end_time,
                                       chunk.compression, len(chunk.data), chunk.uncompressed_size))
        found.chunks[-1].indexes_end = end
        records, damage = _unpacked(chunk)
        try:
            if not damage:
                found.chunks[-1].messages, found.chunks[-1].places = _records(found, records)
        except Exception as error:
            damage = f"its records do not hold together ({type(error).__name__})"
        found.chunks[-1].damage = damage
    elif opcode == Opcode.MESSAGE_INDEX and found.chunks:
        (channel_id,) = struct.unpack_from("<H", body)
        found.chunks[-1].indexes[channel_id] = offset
        found.chunks[-1].indexes_end = offset + _RECORD_HEAD.size + len(body)
    else:
        found.loose += _records(found, _RECORD_HEAD.pack(opcode, len(body)) + body)[0]


def _unpacked(chunk: Chunk) -> tuple[bytes, str]:
    """A chunk's records, or why they cannot be had."""
    try:
        if chunk.compression == "zstd":
            import zstandard

            records = zstandard.ZstdDecompressor().decompress(chunk.data, max_output_size=chunk.uncompressed_size)
        elif chunk.compression == "lz4":
            import lz4.frame

            records = lz4.frame.decompress(chunk.data)
        elif chunk.compression == "":
            records = chunk.data
        else:
            return b"", f"compressed with {chunk.compression!r}, which this reader does not know"
    except Exception:
        return b"", "it does not decompress"
    if len(records) != chunk.uncompressed_size:
        return b"", "its size does not match"
    if chunk.uncompressed_crc and zlib.crc32(records) != chunk.uncompressed_crc:
        return b"", "its checksum does not match"
    return records, ""


def _records(found: Scan, data: bytes) -> tuple[list[Message], list[int]]:
    """The messages among `data`'s records and where each one's record starts; its schemas and
    channels go to `found`."""
    messages, places = [], []
    offset = 0
    while offset < len(data):
        opcode, length = _RECORD_HEAD.unpack_from(data, offset)
        body = data[offset + _RECORD_HEAD.size : offset + _RECORD_HEAD.size + length]
        if len(body) != length:
            raise ValueError("a record runs past the end")
        stream = ReadDataStream(io.BytesIO(body))
        if opcode == Opcode.MESSAGE:
            messages.append(Message.read(stream, length))
            places.append(offset)
        elif opcode == Opcode.SCHEMA:
            schema = Schema.read(stream)
            found.schemas[schema.id] = schema
        elif opcode == Opcode.CHANNEL:
            channel = Channel.read(stream)
            found.channels[channel.id] = channel
        offset += _RECORD_HEAD.size + length
    return messages, places
