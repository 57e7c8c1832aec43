"""MCAP files written a batch at a time, read back by the `mcap` package's reader with its
checksums checked (rosbags reads them in test_recording and test_recorder)."""

import io

import numpy as np
import pytest
from mcap.reader import make_reader

from movrek.recording.mcap_batches import BatchMcap


@pytest.mark.parametrize("chunk_bytes", [1 << 20, 200, 1], ids=["one chunk", "a few chunks", "a chunk a batch"])
def test_batches_of_two_channels_read_back_in_time_order(chunk_bytes):
    stream = io.BytesIO()
    writer = BatchMcap(stream, chunk_bytes=chunk_bytes)
    schema = writer.register_schema("raw", "", b"")
    small, large = (writer.register_channel(topic, "raw", schema, {"k": topic}) for topic in ("/small", "/large"))
    sent = []
    for batch in range(3):
        for channel, size, offset in ((small, 3, 0), (large, 40, 500_000)):
            times = 1_000_000 * (10 * batch + np.arange(4)) + offset
            messages = (np.arange(4 * size, dtype=np.uint8).reshape(4, size) + batch * 7 + channel)
            writer.add_messages(channel, times, times + 5, np.arange(4) + 4 * batch, messages)
            sent += [(int(t), channel, 4 * batch + i, messages[i].tobytes()) for i, t in enumerate(times)]
    writer.add_messages(small, np.array([], np.int64), np.array([], np.int64), np.array([]),
                        np.zeros((0, 3), np.uint8))  # nothing: no record
    writer.finish()

    stream.seek(0)
    reader = make_reader(stream, validate_crcs=True)
    got = [(m.log_time, m.channel_id, m.sequence, m.data, m.publish_time - m.log_time)
           for _, _, m in reader.iter_messages(log_time_order=True)]
    assert got == [(*message, 5) for message in sorted(sent)]
    summary = reader.get_summary()
    assert summary.statistics.message_count == len(sent) == 24
    assert summary.statistics.channel_message_counts == {small: 12, large: 12}
    assert (summary.statistics.message_start_time, summary.statistics.message_end_time) == (0, 23_500_000)
    assert {channel.topic: channel.metadata for channel in summary.channels.values()} == {
        "/small": {"k": "/small"}, "/large": {"k": "/large"}}
    assert (len(summary.chunk_indexes) > 1) == (chunk_bytes < 1 << 20)
    # Reading a chunk's messages through its message index, as readers that seek do.
    stream.seek(0)
    window = make_reader(stream).iter_messages(topics=["/large"], starting_at=10_000_000, ending_before=12_000_000)
    assert sorted((m.log_time, m.channel_id) for _, _, m in window) == [(10_500_000, large), (11_500_000, large)]
