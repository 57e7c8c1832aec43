"""The recording writer's CPU for the arm's model in the bag (/robot_description, /tf_static, /tf),
beside the same writer without those rows (the floor), in alternating turns of one run.

    python bench/recording/model_topics_bench.py [--seconds 10] [--turns 3]   (after pip install .)

Each turn writes `--seconds` of 1 kHz ArmStatus and 1 kHz MIT commands, handed over in batches of
20 ms as the Recorder's pipe hands them, into a fresh folder, and counts the process's CPU time from
the first batch to metadata.yaml: the writer's encoding work, without its start-up. Variants: the
table without the model's rows (the floor), the table as shipped (/tf at 100 Hz), and /tf at every
status (after the others). The model's loading (the URDF into Pinocchio), once per recording, is
measured apart.
"""

import argparse
import dataclasses
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

from movrek.recording import ros2_bag  # noqa: E402
from movrek.recording.writer import RecordingWriter  # noqa: E402
from movrek.stream import RECORD  # noqa: E402
from movrek_testing.recordings import timed  # noqa: E402

RATE_HZ = 1000
BATCH_MS = 20
MS = 1_000_000
MODEL_TOPICS = (ros2_bag.ROBOT_DESCRIPTION_TOPIC, ros2_bag.TF_STATIC_TOPIC, ros2_bag.TF_TOPIC)


def batches(seconds: float) -> list[np.ndarray]:
    """Statuses of a moving arm and MIT commands, 1 kHz each, in batches of BATCH_MS."""
    ms = np.arange(int(seconds * RATE_HZ))
    q = np.column_stack([np.sin(ms / 700 + joint) for joint in range(6)])
    start = time.time_ns()
    statuses = timed("arm_status", start + ms * MS, mode=1, seq=ms % 65536, q=q, gripper_q=np.sin(ms / 300))
    commands = timed("mit_command", start + ms * MS + MS // 2, q=q, kp=20)
    return [np.concatenate([statuses[i : i + BATCH_MS], commands[i : i + BATCH_MS]], dtype=RECORD)
            for i in range(0, len(ms), BATCH_MS)]


def variants() -> dict[str, tuple[ros2_bag.Ros2Topic, ...]]:
    without = tuple(topic for topic in ros2_bag.TOPICS if topic.name not in MODEL_TOPICS)
    every = tuple(dataclasses.replace(topic, period_ns=0) if topic.name == ros2_bag.TF_TOPIC else topic
                  for topic in ros2_bag.TOPICS)
    return {"without the model's topics (floor)": without, "with them, /tf at 100 Hz (shipped)": ros2_bag.TOPICS,
            "with them, /tf at every status": every}


def turn(topics: tuple[ros2_bag.Ros2Topic, ...], records: list[np.ndarray], scratch: Path) -> tuple[float, int]:
    """CPU seconds to write the records, and the bag's size in bytes."""
    folder = scratch / "run"
    folder.mkdir()
    ros2_bag.TOPICS = topics  # what the writer walks
    cpu = time.process_time()
    writer = RecordingWriter(folder)
    for batch in records:
        writer.add(batch)
    writer.finish()
    spent = time.process_time() - cpu
    size = (folder / "run_0.mcap").stat().st_size
    shutil.rmtree(folder)
    return spent, size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--turns", type=int, default=3)
    arguments = parser.parse_args()
    cpu = time.process_time()
    ros2_bag._arm_model()
    print(f"loading the model (once per recording): {time.process_time() - cpu:.2f} s of CPU")
    records = batches(arguments.seconds)
    shipped = ros2_bag.TOPICS
    found: dict[str, list[tuple[float, int]]] = {name: [] for name in variants()}
    with tempfile.TemporaryDirectory() as scratch:
        # The floor and the shipped table in alternating turns; /tf at every status after them
        # (turns right after one of those came out slower, the shipped table's too: measured apart).
        chosen = list(variants().items())
        for _ in range(arguments.turns):
            for name, topics in chosen[:2]:
                found[name].append(turn(topics, records, Path(scratch)))
        for _ in range(arguments.turns):
            found[chosen[2][0]].append(turn(chosen[2][1], records, Path(scratch)))
    ros2_bag.TOPICS = shipped
    print(f"{arguments.seconds:.0f} s of 1 kHz statuses and 1 kHz MIT commands, {arguments.turns} turns each:")
    for name, turns in found.items():
        shares = sorted(100 * spent / arguments.seconds for spent, _ in turns)
        rate = turns[0][1] / arguments.seconds / 1e3
        print(f"  {name:40s} writer CPU {min(shares):5.2f}-{max(shares):5.2f} % of a core   bag {rate:6.0f} kB/s")


if __name__ == "__main__":
    main()
