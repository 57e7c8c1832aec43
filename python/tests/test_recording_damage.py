"""Recordings whose writer died or could not write, or whose file was damaged afterwards: what the
readers still read (every chunk whose checksum holds, front to back), the one line each says about
what is missing, `movrek recover` making the folder whole for ROS 2 tools (held by rosbags, a
reader we did not write), and a line, never a traceback, for every input that is not a recording."""

import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import yaml
from movrek_testing.polling import wait_until
from movrek_testing.recordings import timed, write_recording
from rosbags.rosbag2 import Reader
from rosbags.rosbag2.errors import ReaderError
from rosbags.typesys import Stores, get_typestore
from test_cli import GENEROUS_SECONDS, failure_line, movrek

from movrek.recording import ros2_bag
from movrek.recording.firmware_mcap import FILE_NAME, read_folder, read_messages
from movrek.recording.mcap_scan import scan
from movrek.recording.writer import RecordingWriter
from movrek.stream import KINDS, RECORD, Batch

TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
MS = 1_000_000
T0 = 1_700_000_000_000_000_000


def statuses_and_commands(first_ms: int, count: int) -> np.ndarray:
    """One ArmStatus and one MIT command a millisecond from `first_ms`; status n (seq n, from 1 at
    0 ms) measures q = n/1000 on every joint, so each value says which status it is."""
    ms = np.arange(first_ms, first_ms + count)
    seq = ms + 1
    q = np.repeat((seq / 1000)[:, None], 6, axis=1)
    statuses = timed("arm_status", T0 + ms * MS, mode=1, seq=seq, timestamp_us=ms * 1000, q=q)
    commands = timed("mit_command", T0 + ms * MS + MS // 2, q=q, kp=20)
    return np.concatenate([statuses, commands], dtype=RECORD)


def read_statuses(path: Path) -> tuple[list[int], list[str]]:
    """The seq of each ArmStatus read from a movrek.mcap, each checked against its q, and the damage lines."""
    found = read_messages(path, ["arm_status"])
    for _, status in found["arm_status"]:
        assert status["q"] == pytest.approx([status["seq"] / 1000] * 6), status
    return [status["seq"] for _, status in found["arm_status"]], found.damage


def bag_statuses(folder: Path) -> list[float]:
    """Joint 0's position of every /joint_states message, read by rosbags, held to its metadata's count."""
    with Reader(folder) as reader:
        [connection] = [c for c in reader.connections if c.topic == "/joint_states"]
        found = [TYPESTORE.deserialize_cdr(data, c.msgtype).position[0]
                 for c, _, data in reader.messages(connections=[connection])]
        assert connection.msgcount == len(found)
    return found


class Writer:
    """The recording writer process, as the Recorder starts it, fed by the test."""

    def __init__(self, folder: Path, **options) -> None:
        folder.mkdir()
        self.folder = folder
        self.process = subprocess.Popen([sys.executable, "-m", "movrek.recording.writer", str(folder)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        **options)

    def feed(self, records: np.ndarray) -> None:
        self.process.stdin.write(records.tobytes())
        self.process.stdin.flush()

    def end_of_input(self) -> None:
        self.process.stdin.close()

    def wait(self) -> tuple[int, str]:
        """Its exit status and its standard error."""
        error = self.process.stderr.read().decode()  # until it exits
        return self.process.wait(timeout=GENEROUS_SECONDS), error

    def close(self) -> None:
        self.process.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            pipe.close()

    def readable_chunks(self) -> int:
        path = self.folder / FILE_NAME
        return sum(not chunk.damage for chunk in scan(path).chunks) if path.exists() else 0


@pytest.fixture
def writer(tmp_path):
    started = []

    def start(**options) -> Writer:
        started.append(Writer(tmp_path / "run", **options))
        return started[-1]

    yield start
    for each in started:
        each.close()


def test_sigterm_finishes_the_folder_with_everything_in_the_pipe(writer):
    """As `systemctl stop` signals every process of a service: the input stays open, and what the
    pipe holds when the signal comes is in the finished folder."""
    recording = writer()
    recording.feed(statuses_and_commands(0, 3000))  # returns once all but the pipe's content was taken
    recording.process.send_signal(signal.SIGTERM)
    status, error = recording.wait()
    assert status == 0, error
    assert (recording.folder / "metadata.yaml").exists()
    seqs, damage = read_statuses(recording.folder / FILE_NAME)
    assert seqs == list(range(1, 3001)) and damage == []
    assert bag_statuses(recording.folder) == pytest.approx([seq / 1000 for seq in seqs])


def test_a_killed_writer_leaves_every_finished_chunk_readable_and_recover_finishes_the_folder(writer):
    recording = writer()
    for first in range(0, 3000, 100):  # a little faster than it takes them; a chunk a second of messages
        recording.feed(statuses_and_commands(first, 100))
        time.sleep(0.02)
    assert wait_until(lambda: recording.readable_chunks() >= 2, GENEROUS_SECONDS)
    recording.process.kill()
    assert recording.wait()[0] == -signal.SIGKILL
    folder = recording.folder
    assert not (folder / "metadata.yaml").exists()
    with pytest.raises(ReaderError):
        Reader(folder / f"{folder.name}_0.mcap").open()  # what rosbags makes of it before

    seqs, [damage] = read_statuses(folder / FILE_NAME)
    assert seqs == list(range(1, len(seqs) + 1)) and len(seqs) >= 1000
    readable = sum(map(len, read_messages(folder / FILE_NAME, KINDS).values()))
    assert damage.startswith(f"{folder / FILE_NAME}: damaged: {readable} records readable up to t=")
    assert f"movrek recover {folder}" in damage

    result = movrek("recover", str(folder))
    assert result.returncode == 0 and result.stderr == "", result
    assert f"{folder / 'metadata.yaml'}: written" in result.stdout
    assert read_statuses(folder / FILE_NAME) == (seqs, [])  # the same records, now with a summary
    recovered = bag_statuses(folder)
    assert len(recovered) >= 1000 and recovered == pytest.approx([seq / 1000 for seq in range(1, len(recovered) + 1)])
    metadata = yaml.safe_load((folder / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
    assert metadata["message_count"] == sum(t["message_count"] for t in metadata["topics_with_message_count"])
    assert movrek("recover", str(folder)).stdout == f"{folder}: finished already, nothing to recover\n"


def test_a_writer_past_the_file_size_limit_says_so_and_takes_all_its_input(writer):
    """A full disk, as a file-size limit makes it: the writer does not die of SIGXFSZ, reads its
    input to the end (the program feeding it is not held up) and says in one line where it stopped."""
    limit = 200_000  # about three seconds of each file

    def limited() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    recording = writer(preexec_fn=limited)
    recording.feed(statuses_and_commands(0, 8000))  # far more than the limit leaves room for
    recording.end_of_input()
    status, error = recording.wait()
    folder = recording.folder
    assert status == 1 and len(error.splitlines()) == 1, error
    assert "File too large" in error and f"movrek recover {folder}" in error
    assert not (folder / "metadata.yaml").exists()

    seqs, [damage] = read_statuses(folder / FILE_NAME)
    assert seqs == list(range(1, len(seqs) + 1)) and len(seqs) >= 500 and "damaged: " in damage
    assert movrek("recover", str(folder)).returncode == 0
    recovered = bag_statuses(folder)
    assert len(recovered) >= 500 and recovered == pytest.approx([seq / 1000 for seq in range(1, len(recovered) + 1)])


def write_in_batches(folder: Path, milliseconds: int) -> Path:
    """A finished recording of statuses_and_commands, written 100 ms at a time as the writer
    process takes them: a chunk a second or so."""
    folder.mkdir(parents=True)
    writer = RecordingWriter(folder)
    writer.wall_minus_monotonic_ns = 0
    for first in range(0, milliseconds, 100):
        writer.add(statuses_and_commands(first, 100))
    writer.finish()
    return folder


def seqs_in(chunk) -> set[int]:
    """The seq of each ArmStatus a chunk holds (the first channel is arm_status's)."""
    return {(message.log_time - T0) // MS + 1 for message in chunk.messages if message.channel_id == 1}


@pytest.fixture(scope="module")
def chunked(tmp_path_factory) -> Path:
    """A finished recording of five seconds: five chunks in movrek.mcap."""
    return write_in_batches(tmp_path_factory.mktemp("damage") / "run", 5000)


def flipped(source: Path, folder: Path, byte: int, bit: int) -> Path:
    """A copy of the recording folder `source` with one bit of its movrek.mcap flipped."""
    folder.mkdir()
    for path in source.iterdir():
        data = bytearray(path.read_bytes())
        if path.name == FILE_NAME:
            data[byte] ^= 1 << bit
        (folder / path.name).write_bytes(data)
    return folder


def test_a_damaged_chunk_is_skipped_with_its_place_and_time_and_replay_refuses_the_gap(chunked, tmp_path):
    chunk = scan(chunked / FILE_NAME).chunks[2]
    lost = seqs_in(chunk)
    assert len(lost) >= 900
    folder = flipped(chunked, tmp_path / "run", (chunk.offset + chunk.end) // 2, 3)
    seqs, [damage] = read_statuses(folder / FILE_NAME)
    assert seqs == [seq for seq in range(1, 5001) if seq not in lost]
    gap = (f"{folder / FILE_NAME}: damaged chunk at byte {chunk.offset}, "
           f"t={(chunk.start_time - T0) / 1e9:.3f}-{(chunk.end_time - T0) / 1e9:.3f} s (its checksum does not match)")
    assert damage == f"{gap}: skipped, the rest read"

    image = tmp_path / "run.png"
    plotted = movrek("plot", str(folder), "-o", str(image))
    assert plotted.returncode == 0 and plotted.stdout.startswith(f"{image}: {len(seqs)} statuses"), plotted
    assert plotted.stderr == f"movrek plot: {damage}\n"

    refused = failure_line(movrek("replay", str(folder), "--device", "/nonexistent"))
    assert refused == f"movrek: replay refused: {gap}: replay plays a whole recording"


def test_no_flipped_bit_in_a_chunk_is_read_as_different_values(chunked, tmp_path):
    """Forty single-bit flips over one chunk's record: each either leaves what is read as it was,
    or is said to be damage; what is read is always what was written."""
    chunk = scan(chunked / FILE_NAME).chunks[1]
    written = read_messages(chunked / FILE_NAME, KINDS)
    places = np.random.default_rng(7).integers(chunk.offset, chunk.end, 40)
    said = 0
    for index, byte in enumerate(places.tolist()):
        found = read_messages(flipped(chunked, tmp_path / str(index), byte, index % 8) / FILE_NAME, KINDS)
        for kind, messages in found.items():
            original = dict(written[kind])
            assert all(original.get(time) == message for time, message in messages), (kind, byte)
        if found.damage:
            said += 1
        else:
            assert found == written, byte  # a flip in what no reader takes for data (the chunk's time range)
    assert said >= 35


# One line for every input that is not a whole recording.


@pytest.fixture(scope="module")
def inputs(chunked, tmp_path_factory) -> Path:
    base = tmp_path_factory.mktemp("inputs")
    (base / "plain.txt").write_text("not a recording\n")
    (base / "empty.mcap").write_bytes(b"")
    for part in ("leader", "follower"):
        write_recording(base / "teleop" / part, statuses_and_commands(0, 100))
    (base / "no_mcap").mkdir()
    unfinished = write_recording(base / "unfinished", statuses_and_commands(0, 100))
    (unfinished / "metadata.yaml").unlink()
    truncated = write_in_batches(base / "truncated", 5000)
    data = (truncated / FILE_NAME).read_bytes()
    chunk = scan(truncated / FILE_NAME).chunks[3]
    (truncated / FILE_NAME).write_bytes(data[: (chunk.offset + chunk.end) // 2])
    return base


@pytest.mark.parametrize("command", ["plot", "replay"])
@pytest.mark.parametrize("name, line", [
    ("plain.txt", "{path}: not a movrek recording (not an MCAP file)"),
    ("empty.mcap", "{path}: not a movrek recording (an empty file)"),
    ("teleop", "{path}: a teleop recording: {command} {path}/leader or {path}/follower"),
    ("no_mcap", "{path}: not a recording folder (no movrek.mcap)"),
    ("missing", "{path}: No such file or directory"),
])
def test_an_input_that_is_not_a_recording_is_one_line(inputs, tmp_path, command, name, line):
    path = inputs / name
    arguments = ["-o", str(tmp_path / "out.png")] if command == "plot" else ["--device", "/nonexistent"]
    assert failure_line(movrek(command, str(path), *arguments)) == "movrek: " + line.format(path=path, command=command)


def plotted(path: Path, image: Path) -> tuple[int, str]:
    """How many statuses `movrek plot` drew, and what it said on its standard error."""
    result = movrek("plot", str(path), "-o", str(image))
    assert result.returncode == 0 and result.stdout.startswith(f"{image}: "), result
    return int(result.stdout.split()[1]), result.stderr


def test_a_folder_without_metadata_is_read_and_said_to_be_unfinished(inputs, tmp_path):
    path = inputs / "unfinished"
    line = f"{path}: not finished: no metadata.yaml (its writer stopped before the end; `movrek recover {path}` finishes it)"
    assert plotted(path, tmp_path / "out.png") == (100, f"movrek plot: {line}\n")
    assert read_folder(path, ["arm_status"]).damage == [line]


def test_recover_writes_the_metadata_of_each_arm_of_a_teleop_recording(inputs, tmp_path):
    """Files whose summaries are whole, beside no metadata.yaml (the writer stopped between the two)."""
    folder = tmp_path / "teleop"
    for part in ("leader", "follower"):
        (folder / part).mkdir(parents=True)
        for path in (inputs / "teleop" / part).glob("*.mcap"):
            (folder / part / path.name).write_bytes(path.read_bytes())
    result = movrek("recover", str(folder))
    assert result.returncode == 0 and result.stdout == "".join(
        f"{folder / part / 'metadata.yaml'}: written (200 messages)\n" for part in ("leader", "follower")), result
    for part in ("leader", "follower"):
        assert bag_statuses(folder / part) == pytest.approx([seq / 1000 for seq in range(1, 101)])
        assert read_folder(folder / part, ["arm_status"]).damage == []


def test_a_truncated_file_is_read_up_to_its_last_whole_chunk(inputs, chunked, tmp_path):
    path = inputs / "truncated"
    whole = scan(chunked / FILE_NAME).chunks  # the same records, chunked alike
    kept = set().union(*(seqs_in(chunk) for chunk in whole[:3]))
    last = max(message.log_time for chunk in whole[:3] for message in chunk.messages)
    line = (f"{path / FILE_NAME}: damaged: {sum(len(chunk.messages) for chunk in whole[:3])} records readable up to "
            f"t={(last - T0) / 1e9:.3f} s (the file ends inside a record at byte {whole[3].offset}; "
            f"`movrek recover {path}` finishes it)")
    assert plotted(path, tmp_path / "out.png") == (len(kept), f"movrek plot: {line}\n")
    assert read_statuses(path / FILE_NAME) == (sorted(kept), [line])

    result = movrek("export", str(path), "--lerobot", str(tmp_path / "set"), "--fps", "10", "--task", "t")
    assert result.returncode == 0 and f"; {line}" in result.stdout, result


# A new topic is one row.


def test_a_topic_added_to_the_table_is_written_with_its_own_qos(monkeypatch, tmp_path):
    """A row more (the gripper's statuses as a JointState, offered transient-local): the writer puts
    it in the bag and metadata.yaml, and rosbags reads it, with no other change."""
    latched = {**ros2_bag.OFFERED_QOS[0], "durability": "transient_local", "depth": 1}

    def gripper_state(kind, rows, stamps_ns):
        yield np.arange(len(rows)), ros2_bag.joint_state_array(stamps_ns, ["gripper"], rows["q"][:, None])

    row = ros2_bag.Ros2Topic("/gripper_state", ("gripper_status",), gripper_state, offered_qos=(latched,))
    monkeypatch.setattr(ros2_bag, "TOPICS", (*ros2_bag.TOPICS, row))
    folder = tmp_path / "run"
    folder.mkdir()
    writer = RecordingWriter(folder)
    writer.add(np.concatenate([statuses_and_commands(0, 3),
                               timed("gripper_status", T0 + np.arange(2) * MS, q=[0.25, 0.5])], dtype=RECORD))
    writer.finish()
    with Reader(folder) as reader:
        [connection] = [c for c in reader.connections if c.topic == "/gripper_state"]
        assert connection.ext.offered_qos_profiles[0].durability.name == "TRANSIENT_LOCAL"
        positions = [TYPESTORE.deserialize_cdr(data, c.msgtype).position.tolist()
                     for c, _, data in reader.messages(connections=[connection])]
    assert positions == [[0.25], [0.5]]
    metadata = yaml.safe_load((folder / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
    assert [t["topic_metadata"]["name"] for t in metadata["topics_with_message_count"]] == [
        *(topic.name for topic in ros2_bag.TOPICS[:-1]), "/gripper_state"]  # the table's order, the row added last


def test_a_batch_has_the_rows_of_every_kind():
    records = np.concatenate([timed(kind, [T0]) for kind in KINDS], dtype=RECORD)
    batch = Batch(records, 0)
    for kind, (cmd, dtype) in KINDS.items():
        rows = getattr(batch, kind)
        assert rows.dtype == dtype and len(rows) == 1, kind
