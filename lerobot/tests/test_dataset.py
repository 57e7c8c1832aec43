"""`movrek export`'s datasets against LeRobot 0.6.1: the files it writes equal those LeRobot writes
itself for the same frames, LeRobotDataset loads them, and --append adds to LeRobot's own dataset."""

import json
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq
import pytest
# Its datasets module, not the package: `import lerobot` alone finds this repository's lerobot/ folder.
pytest.importorskip("lerobot.datasets", reason="LeRobot not installed: bash scripts/setup_lerobot.sh makes "
                    ".venv-lerobot where Python 3.12 is to be had; lerobot/tests/run.sh runs these tests in it")
from lerobot.datasets.lerobot_dataset import LeRobotDataset
from movrek_testing.recordings import timed, write_recording

from movrek.recording.episode import read_episode
from movrek.recording.lerobot_dataset import FEATURES, write_dataset

FPS = 30
TASK = "put the cube in the box"
MS = 1_000_000
T0 = 1_700_000_000_000_000_000


def recording(folder: Path, seconds: float, phase: float) -> Path:
    """A follower's recording: statuses at 500 Hz and set-points at 1 kHz, each joint a sine of its own."""
    status_ms, command_ms = np.arange(0, seconds * 1000, 2.0), np.arange(1, seconds * 1000, 1.0)
    joints = np.arange(1, 8)

    def wave(ms):
        return np.sin(ms[:, None] / 1000 * joints + phase) * 0.1 * joints

    measured = wave(status_ms)
    return write_recording(
        folder,
        timed("arm_status", T0 + (status_ms * MS).astype(np.int64), mode=1, q=measured[:, :6], gripper_q=measured[:, 6]),
        timed("mit_command", T0 + (command_ms * MS).astype(np.int64), q=wave(command_ms)[:, :6], kp=40),
        timed("gripper_command", T0 + (command_ms * MS).astype(np.int64), q=wave(command_ms)[:, 6]),
    )


@pytest.fixture(scope="module")
def episodes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recordings")
    return [read_episode(recording(folder / name, seconds, phase), FPS)
            for name, seconds, phase in (("first", 2.0, 0.0), ("second", 1.3, 1.0))]


def written_by_lerobot(root: Path, episodes, append_to: bool = False) -> LeRobotDataset:
    """The same frames, recorded through LeRobot's own writer as lerobot-record records them."""
    features = {key: {**feature, "shape": tuple(feature["shape"])} for key, feature in FEATURES.items()
                if key in ("action", "observation.state")}
    dataset = LeRobotDataset.create(repo_id="local/reference", fps=FPS, features=features, root=root,
                                    robot_type="movrek_follower", use_videos=False)
    for episode in episodes:
        for frame in range(len(episode)):
            dataset.add_frame({"action": episode.action[frame], "observation.state": episode.state[frame], "task": TASK})
        dataset.save_episode()
    dataset.finalize()
    return dataset


def metadata(table) -> dict:
    """A parquet file's schema metadata, decoded; less the datasets library's random fingerprint."""
    decoded = {key.decode(): json.loads(value) for key, value in (table.schema.metadata or {}).items()}
    decoded.get("huggingface", {}).pop("fingerprint", None)
    return decoded


def test_the_files_are_those_lerobot_writes_for_the_same_frames(tmp_path, episodes):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    write_dataset(ours, episodes, FPS, TASK)
    written_by_lerobot(theirs, episodes)

    assert json.loads((ours / "meta/info.json").read_text()) == json.loads((theirs / "meta/info.json").read_text())
    for path in ("meta/tasks.parquet", "data/chunk-000/file-000.parquet"):
        mine, reference = pq.read_table(ours / path), pq.read_table(theirs / path)
        assert mine.schema.equals(reference.schema), path
        assert metadata(mine) == metadata(reference), path
        assert mine.equals(reference), path
    mine, reference = (pq.read_table(root / "meta/episodes/chunk-000/file-000.parquet") for root in (ours, theirs))
    assert mine.schema.equals(reference.schema, check_metadata=True)
    for name in reference.column_names:
        if name.startswith("stats/"):
            np.testing.assert_allclose(np.array(mine[name].to_pylist(), np.float64),
                                       np.array(reference[name].to_pylist(), np.float64), rtol=1e-6, err_msg=name)
        else:
            assert mine[name].to_pylist() == reference[name].to_pylist(), name
    stats, reference_stats = (json.loads((root / "meta/stats.json").read_text()) for root in (ours, theirs))
    assert stats.keys() == reference_stats.keys()
    for key, values in reference_stats.items():
        assert stats[key].keys() == values.keys(), key
        for name, value in values.items():
            np.testing.assert_allclose(stats[key][name], value, rtol=1e-6, err_msg=f"{key} {name}")


def test_lerobot_loads_the_export_with_every_frame(tmp_path, episodes):
    root = tmp_path / "dataset"
    movrek = str(Path(sysconfig.get_path("scripts")) / "movrek")
    sources = [episode.source for episode in episodes]
    done = subprocess.run([movrek, "export", "--lerobot", str(root), "--fps", str(FPS), "--task", TASK, *map(str, sources)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    dataset = LeRobotDataset("local/export", root=root)
    assert (dataset.num_episodes, dataset.num_frames, dataset.fps) == (2, sum(map(len, episodes)), FPS)
    assert dataset.meta.robot_type == "movrek_follower"
    offset = len(episodes[0])
    for index, (episode, frame) in enumerate([(0, 0), (0, offset - 1), (1, 0), (1, len(episodes[1]) - 1)]):
        item = dataset[frame + (offset if episode else 0)]
        assert item["task"] == TASK
        assert (int(item["episode_index"]), int(item["frame_index"])) == (episode, frame)
        assert float(item["timestamp"]) == pytest.approx(frame / FPS, abs=1e-6)
        np.testing.assert_array_equal(item["observation.state"].numpy(), episodes[episode].state[frame])
        np.testing.assert_array_equal(item["action"].numpy(), episodes[episode].action[frame])


def test_append_adds_episodes_to_a_dataset_lerobot_recorded(tmp_path, episodes):
    root = tmp_path / "dataset"
    written_by_lerobot(root, episodes[:1])
    write_dataset(root, episodes[1:], FPS, "another task", append=True)
    dataset = LeRobotDataset("local/reference", root=root)
    assert (dataset.num_episodes, dataset.num_frames) == (2, sum(map(len, episodes)))
    last = dataset[dataset.num_frames - 1]
    assert (last["task"], int(last["episode_index"]), int(last["index"])) == ("another task", 1, dataset.num_frames - 1)
    np.testing.assert_array_equal(last["action"].numpy(), episodes[1].action[-1])
    assert dataset.meta.stats["action"]["count"].tolist() == [dataset.num_frames]


def counter_frames(times_ms, width=320, height=240):
    """Camera frames captured at these times (ms after T0), each showing its number."""
    import cv2

    from movrek.cameras.sources import counter_image

    return [(T0 + round(t * MS), width, height, cv2.imencode(".jpg", counter_image(n, width, height))[1].tobytes())
            for n, t in enumerate(times_ms)]


def test_lerobot_decodes_every_frame_of_an_exported_camera(tmp_path):
    from movrek.cameras.sources import read_counter
    status_ms = np.arange(0, 2001, 2.0)
    folder = write_recording(
        tmp_path / "seen",
        timed("arm_status", T0 + (status_ms * MS).astype(np.int64), mode=1),
        timed("mit_command", T0 + np.array([0], np.int64)),
        cameras={"front": counter_frames(np.arange(0, 2000, 1000 / FPS))},
    )
    root = tmp_path / "dataset"
    movrek = str(Path(sysconfig.get_path("scripts")) / "movrek")
    done = subprocess.run([movrek, "export", "--lerobot", str(root), "--fps", str(FPS), "--task", TASK, str(folder)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    dataset = LeRobotDataset("local/export", root=root, video_backend="pyav")
    assert dataset.meta.video_keys == ["observation.images.front"]
    episode = read_episode(folder, FPS)
    frame_ns = episode.start_ns + np.round(np.arange(len(episode)) * 1e9 / FPS).astype(np.int64)
    captured = np.array([t for t, *_ in counter_frames(np.arange(0, 2000, 1000 / FPS))])
    expected = (np.searchsorted(captured, frame_ns, side="right") - 1).tolist()
    seen = []
    for index in range(len(dataset)):  # every frame, each within LeRobot's 1e-4 s tolerance of its timestamp
        image = dataset[index]["observation.images.front"]
        assert tuple(image.shape) == (3, 240, 320)
        seen.append(read_counter((image.permute(1, 2, 0).numpy() * 255).round().astype(np.uint8)))
    assert seen == expected
