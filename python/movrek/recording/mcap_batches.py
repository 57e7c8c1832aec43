"""An MCAP file written a batch of messages at a time. The `mcap` package's writer costs a few
microseconds of interpreter time per message; here the Message records of a whole batch (same
channel, same size) are laid out by NumPy in one go, and so are the chunks' message indexes. The
other records (header, schemas, channels, chunks, the summary) are few and come from `mcap`'s own
record types, so the file is what its reader expects: chunked, indexed, with statistics."""

from __future__ import annotations

import io
import os
import zlib
from collections import defaultdict
from typing import IO, Any, BinaryIO

import numpy as np
import zstandard
from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import (Channel, Chunk, ChunkIndex, DataEnd, Footer, Header, Schema, Statistics,
                          SummaryOffset)

MAGIC = b"\x89MCAP0\r\n"  # begins and ends every MCAP file
CHUNK_BYTES = 1 << 20  # as `mcap`'s writer: a chunk per megabyte of messages
# ... or per second of them, whichever comes first. Each finished chunk goes to the kernel at once,
# so a writer that dies loses at most the messages of the chunk it had not finished.
CHUNK_NS = 1_000_000_000
# A Message record's fixed part: opcode, record length, then the message's own fields.
_MESSAGE_HEADER = [("opcode", "u1"), ("length", "<u8"), ("channel_id", "<u2"), ("sequence", "<u4"),
                   ("log_time", "<u8"), ("publish_time", "<u8")]
_MESSAGE_FIELDS_BYTES = 2 + 4 + 8 + 8


class _PendingChunk:
    """Message records not yet in a chunk, and where each channel's start in it."""

    def __init__(self) -> None:
        self.parts: list[bytes] = []
        self.size = 0
        self.indexes: dict[int, list[np.ndarray]] = defaultdict(list)  # channel: (log_time, offset) rows
        self.start_time: int | None = None
        self.end_time = 0

    def add(self, channel_id: int, records: bytes, log_times: np.ndarray, record_bytes: int) -> None:
        index = np.empty((len(log_times), 2), "<u8")
        index[:, 0] = log_times
        index[:, 1] = self.size + record_bytes * np.arange(len(log_times), dtype=np.uint64)
        self.indexes[channel_id].append(index)
        self.parts.append(records)
        self.size += len(records)
        first, last = int(log_times.min()), int(log_times.max())
        self.start_time = first if self.start_time is None else min(self.start_time, first)
        self.end_time = max(self.end_time, last)


class BatchMcap:
    """Writes an MCAP file to `stream`: add schemas and channels, then batches of messages."""

    def __init__(self, stream: BinaryIO, profile: str = "", library: str = "movrek",
                 chunk_bytes: int = CHUNK_BYTES, chunk_ns: int = CHUNK_NS) -> None:
        self._begin(stream, chunk_bytes, chunk_ns)
        self._stream.write(MAGIC)
        self._write(Header(profile=profile, library=library))

    @classmethod
    def resumed(cls, stream: BinaryIO, schemas: list[Schema], channels: list[Channel], chunks: list[ChunkIndex],
                counts: dict[int, int]) -> BatchMcap:
        """The writer of a file whose own writer stopped before its summary, taken up where the
        file's last whole record ends (`stream`'s position): finish() writes the summary of the
        schemas, channels, chunks and message counts per channel given."""
        writer = cls.__new__(cls)
        writer._begin(stream, CHUNK_BYTES, CHUNK_NS)
        writer._schemas, writer._channels, writer._chunk_indexes = list(schemas), list(channels), list(chunks)
        writer._counts.update(counts)
        if chunks:
            writer._start_time = min(chunk.message_start_time for chunk in chunks)
            writer._end_time = max(chunk.message_end_time for chunk in chunks)
        return writer

    def _begin(self, stream: BinaryIO, chunk_bytes: int, chunk_ns: int) -> None:
        self._stream = stream
        self._chunk_bytes = chunk_bytes
        self._chunk_ns = chunk_ns
        self._compressor = zstandard.ZstdCompressor()
        self._schemas: list[Schema] = []
        self._channels: list[Channel] = []
        self._chunk_indexes: list[ChunkIndex] = []
        self._counts: dict[int, int] = defaultdict(int)
        self._start_time: int | None = None
        self._end_time = 0
        self._pending = _PendingChunk()

    def register_schema(self, name: str, encoding: str, data: bytes) -> int:
        schema = Schema(id=len(self._schemas) + 1, name=name, encoding=encoding, data=data)
        self._schemas.append(schema)
        self._write(schema)
        return schema.id

    def register_channel(self, topic: str, message_encoding: str, schema_id: int,
                         metadata: dict[str, str] | None = None) -> int:
        channel = Channel(id=len(self._channels) + 1, topic=topic, message_encoding=message_encoding,
                          schema_id=schema_id, metadata=metadata or {})
        self._channels.append(channel)
        self._write(channel)
        self._stream.flush()  # the file's start, readable however its writer ends
        return channel.id

    def add_messages(self, channel_id: int, log_times: np.ndarray, publish_times: np.ndarray,
                     sequences: np.ndarray, messages: np.ndarray) -> None:
        """Messages of one channel, all of one size: `messages` holds one per row (2-D uint8)."""
        count, size = messages.shape
        if count == 0:
            return
        records = np.empty(count, np.dtype(_MESSAGE_HEADER + [("data", f"V{size}")]) if size else
                           np.dtype(_MESSAGE_HEADER))
        records["opcode"] = Opcode.MESSAGE
        records["length"] = _MESSAGE_FIELDS_BYTES + size
        records["channel_id"] = channel_id
        records["sequence"] = np.asarray(sequences, np.int64) & 0xFFFFFFFF
        records["log_time"] = log_times
        records["publish_time"] = publish_times
        if size:
            records["data"] = np.ascontiguousarray(messages).view(f"V{size}").ravel()
        self._pending.add(channel_id, records.tobytes(), np.asarray(log_times), records.dtype.itemsize)
        self._counts[channel_id] += count
        pending = self._pending
        if pending.size >= self._chunk_bytes or pending.end_time - (pending.start_time or 0) >= self._chunk_ns:
            self._finish_chunk()
            self._stream.flush()

    def finish(self) -> None:
        """The last chunk and the summary; the stream is left open."""
        self._finish_chunk()
        self._write(DataEnd(data_section_crc=0))
        summary_start = self._stream.tell()
        summary, offsets = RecordBuilder(), []
        groups = [(Opcode.SCHEMA, self._schemas), (Opcode.CHANNEL, self._channels),
                  (Opcode.STATISTICS, [self._statistics()]), (Opcode.CHUNK_INDEX, self._chunk_indexes)]
        for opcode, records in groups:
            if not records:
                continue
            group_start = summary.count
            for record in records:
                record.write(summary)
            offsets.append(SummaryOffset(group_opcode=opcode, group_start=summary_start + group_start,
                                         group_length=summary.count - group_start))
        summary_offset_start = summary_start + summary.count
        for offset in offsets:
            offset.write(summary)
        self._stream.write(summary.end())
        self._write(Footer(summary_start=summary_start, summary_offset_start=summary_offset_start, summary_crc=0))
        self._stream.write(MAGIC)
        on_disk(self._stream)

    def _statistics(self) -> Statistics:
        return Statistics(attachment_count=0, channel_count=len(self._channels),
                          channel_message_counts=dict(self._counts), chunk_count=len(self._chunk_indexes),
                          message_count=sum(self._counts.values()), message_end_time=self._end_time,
                          message_start_time=self._start_time or 0, metadata_count=0,
                          schema_count=len(self._schemas))

    def _finish_chunk(self) -> None:
        pending = self._pending
        if not pending.parts:
            return
        self._pending = _PendingChunk()
        data = b"".join(pending.parts)
        compressed = self._compressor.compress(data)
        chunk = Chunk(compression="zstd", data=compressed, message_start_time=pending.start_time or 0,
                      message_end_time=pending.end_time, uncompressed_crc=zlib.crc32(data),
                      uncompressed_size=len(data))
        chunk_start = self._stream.tell()
        chunk_length = self._write(chunk)
        index_start = self._stream.tell()
        offsets = {}
        for channel_id, parts in pending.indexes.items():
            offsets[channel_id] = self._stream.tell()
            self._stream.write(message_index(channel_id, np.concatenate(parts)))
        self._chunk_indexes.append(ChunkIndex(
            message_start_time=chunk.message_start_time, message_end_time=chunk.message_end_time,
            chunk_start_offset=chunk_start, chunk_length=chunk_length, message_index_offsets=offsets,
            message_index_length=self._stream.tell() - index_start, compression=chunk.compression,
            compressed_size=len(compressed), uncompressed_size=len(data)))
        self._start_time = chunk.message_start_time if self._start_time is None else min(
            self._start_time, chunk.message_start_time)
        self._end_time = max(self._end_time, chunk.message_end_time)

    def _write(self, record) -> int:
        builder = RecordBuilder()
        record.write(builder)
        data = builder.end()
        self._stream.write(data)
        return len(data)


def on_disk(stream: IO[Any]) -> None:
    """Waits until what was written to the file `stream` is on the disk (nothing to do for a
    stream in memory)."""
    stream.flush()
    try:
        descriptor = stream.fileno()
    except (AttributeError, io.UnsupportedOperation):
        return
    os.fsync(descriptor)


def message_index(channel_id: int, entries: np.ndarray) -> bytes:
    """A MessageIndex record: (log time, offset in the chunk's records) of each of a channel's messages."""
    body = entries.astype("<u8").tobytes()
    header = np.zeros(1, [("opcode", "u1"), ("length", "<u8"), ("channel_id", "<u2"), ("records", "<u4")])
    header["opcode"], header["length"] = Opcode.MESSAGE_INDEX, 2 + 4 + len(body)
    header["channel_id"], header["records"] = channel_id, len(body)
    return header.tobytes() + body
