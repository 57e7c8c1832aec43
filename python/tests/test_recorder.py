"""movrek.Recorder beside a program that drives the virtual arm: every status and every command
sent, and a finished recording however the program ends."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from movrek_testing.polling import wait_until
from movrek_testing.process_group import run_forking_program
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore

import movrek
from movrek.firmware import CONTROL_MIT, JOINT_COUNT
from movrek.recording.firmware_mcap import FILE_NAME, read_messages
from movrek.stream import TelemetryReader, command_counts

RATE_HZ = 1000
ZERO = np.zeros(JOINT_COUNT, np.float32)
TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
GENEROUS_SECONDS = 60


def control_loop(arm, seconds: float, lateness: list[float] | None = None) -> tuple[list[float], dict[int, list[float]]]:
    """Zero-gain MIT commands (outside a session the firmware ignores them) whose q counts up, on
    absolute 1 ms deadlines; returns the q sent, and the statuses seen in the cache (seq: q). Each
    step's lateness past its deadline, in seconds, goes to `lateness`."""
    sent, seen = [], {}
    start = time.perf_counter()
    for step in range(int(seconds * RATE_HZ)):
        deadline = start + step / RATE_HZ
        delay = deadline - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        if lateness is not None:
            lateness.append(time.perf_counter() - deadline)
        q = np.full(JOINT_COUNT, step / RATE_HZ, np.float32)
        arm.send_mit_command(q, ZERO, ZERO, ZERO, ZERO, CONTROL_MIT)
        sent.append(float(q[0]))
        status = arm.get_arm_status()
        seen[status["seq"]] = status["q"].tolist()
    return sent, seen


def joint_commands(folder) -> list:
    with Reader(folder) as reader:
        return [TYPESTORE.deserialize_cdr(data, connection.msgtype)
                for connection, _, data in reader.messages() if connection.topic == "/joint_command"]


class StatusWatcher(threading.Thread):
    """Another reader of the stream: the seq of every ArmStatus the Arm received."""

    def __init__(self, arm) -> None:
        super().__init__()
        self.reader, self.seqs, self.stopped = TelemetryReader(arm), [], threading.Event()

    def run(self) -> None:
        while not self.stopped.is_set():
            self.seqs += self.reader.read(timeout=0.1).arm_status["seq"].tolist()


def test_a_recording_beside_a_1khz_loop_holds_every_status_and_command(start_simulator, connect, tmp_path):
    simulator = start_simulator("--status-hz", str(RATE_HZ))
    arm = connect(simulator.device)
    assert wait_until(arm.is_connected)
    folder = tmp_path / "run"
    watcher = StatusWatcher(arm)
    watcher.start()
    try:
        lateness: list[float] = []
        with movrek.Recorder(arm, folder) as recording:
            sent, seen = control_loop(arm, 3.0, lateness)
            # Until the last command has been written (or replaced), so that all of them are in.
            assert wait_until(lambda: sum(command_counts(arm).values()) == len(sent))
    finally:
        watcher.stopped.set()
        watcher.join()
    summary = recording.summary
    alone: list[float] = []
    control_loop(arm, 1.5, alone)
    arm.disconnect()
    # The loop keeps the pace it has alone: the recording's work happens outside its interpreter and
    # on idle CPU time. (A bound a loaded machine keeps; bench/recording/recorder_bench.py has the
    # figures.)
    assert np.percentile(lateness, 99) < np.percentile(alone, 99) + 0.020

    # Every status the Arm received while recording, by the firmware's seq numbers; those the
    # firmware sent that never arrived (its pty was full) are counted as missing.
    statuses = {message["seq"]: message["q"] for _, message in read_messages(folder / FILE_NAME, ["arm_status"])[
        "arm_status"]}
    seqs = list(statuses)
    assert watcher.reader.lost == 0 and seqs == [seq for seq in watcher.seqs if seqs[0] <= seq <= seqs[-1]]
    assert len(seqs) > RATE_HZ  # over a second of the three
    assert summary["statuses"]["received"] == len(seqs) and summary["lost"] == 0
    assert summary["statuses"]["missing"] == seqs[-1] - seqs[0] + 1 - len(seqs)
    # ... with the values the loop saw in the status cache.
    checked = [seq for seq in seen if seq in statuses]
    assert len(checked) > len(seen) / 2
    assert all(statuses[seq] == seen[seq] for seq in checked)

    # Every command written to the port, in order: those the worker wrote, not those a newer one replaced.
    recorded = [float(command.position[0]) for command in joint_commands(folder)]
    assert len(recorded) == summary["commands_written"] == summary["records"]["mit_command"] > 0
    assert recorded == sorted(set(recorded)) and set(recorded) <= set(sent)


PROGRAM = """
import sys, time
import movrek, movrek_usb

config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
with movrek.Recorder(arm, sys.argv[2]):
    time.sleep(1)
    print("recording", flush=True)
    if sys.argv[3] == "raise":
        raise RuntimeError("a fault in the user's program")
    time.sleep(600)
"""


def children(pid: int) -> list[int]:
    return [int(child) for child in open(f"/proc/{pid}/task/{pid}/children").read().split()]


@pytest.mark.parametrize(
    "ending, status",
    [("raise", 1), (signal.SIGINT, -signal.SIGINT), (signal.SIGKILL, -signal.SIGKILL),
     ("terminate-all", -signal.SIGTERM)],
    ids=["exception", "ctrl-c", "killed", "service-stopped"],
)
def test_the_recording_is_finished_however_the_program_ends(simulator, tmp_path, ending, status):
    folder = tmp_path / "run"
    # A process group of its own, as a terminal gives a program: Ctrl-C goes to the whole group.
    program = subprocess.Popen([sys.executable, "-c", PROGRAM, simulator.device, str(folder), str(ending)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, process_group=0)
    try:
        assert program.stdout.readline() == "recording\n"
        if ending == "terminate-all":  # as `systemctl stop` does: every process of the service, the writer too
            [writer] = children(program.pid)
            for pid in (program.pid, writer):
                os.kill(pid, signal.SIGTERM)
        elif ending != "raise":
            os.killpg(program.pid, ending)
        assert program.wait(timeout=GENEROUS_SECONDS) == status
    finally:
        program.kill()
        program.wait()
        program.stdout.close()
    # A killed program does not wait for the writer, which finishes on its own.
    assert wait_until(lambda: (folder / "metadata.yaml").exists(), GENEROUS_SECONDS)
    with Reader(folder) as reader:
        counts = {connection.topic: connection.msgcount for connection in reader.connections}
        assert counts["/joint_states"] == sum(1 for c, _, _ in reader.messages() if c.topic == "/joint_states") > 100
    assert len(read_messages(folder / FILE_NAME, ["arm_status"])["arm_status"]) == counts["/joint_states"]


def test_a_recording_folder_is_never_overwritten(simulator, connect, tmp_path):
    arm = connect(simulator.device)
    with pytest.raises(FileExistsError):
        movrek.Recorder(arm, tmp_path).start()


FORKING_PROGRAM = """
import gc, os, sys, time
import movrek, movrek_usb

config = movrek_usb.Config()
config.device = sys.argv[1]
arm = movrek_usb.Arm(config)
assert arm.connect()
recording = movrek.Recorder(arm, sys.argv[2])
recording.start()
time.sleep(0.5)
hold_read, hold_write = os.pipe()
child = os.fork()
if child == 0:
    os.close(hold_write)
    if sys.argv[3] == "child drops its copy":
        try:
            recording.stop()
        except RuntimeError as error:
            print("child:", error, flush=True)
        del recording  # the pump's thread is the parent's
        gc.collect()
        os._exit(0)
    os.read(hold_read, 1)  # lives until the parent has finished
    os._exit(0)
os.close(hold_read)
if sys.argv[3] == "child drops its copy":
    assert os.waitpid(child, 0)[1] == 0
time.sleep(0.5)
summary = recording.stop()
print("parent recorded", summary["records"]["arm_status"], flush=True)
os.close(hold_write)
if sys.argv[3] == "child lives on":
    assert os.waitpid(child, 0)[1] == 0
"""


@pytest.mark.parametrize("child", ["child lives on", "child drops its copy"])
def test_a_forked_child_neither_hangs_nor_holds_up_the_recording(simulator, tmp_path, child):
    """The child has the parent's Recorder but neither its pump's thread nor its writer: stopping the
    parent's recording must not wait for the child, nor the child's copy for a thread it lacks."""
    folder = tmp_path / "run"
    program = run_forking_program(FORKING_PROGRAM, simulator.device, str(folder), child)
    assert program.returncode == 0, program.stderr
    lines = program.stdout.splitlines()
    if child == "child drops its copy":
        assert lines.pop(0) == "child: the recording belongs to the process that started it"
    recorded = int(lines[0].removeprefix("parent recorded "))
    assert recorded > 100
    assert len(read_messages(folder / FILE_NAME, ["arm_status"])["arm_status"]) == recorded
