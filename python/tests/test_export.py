"""movrek export --lerobot: recordings sampled on the frame grid (the sample in force at each frame,
never a later one), the refusals (short, a gap, no commands, an existing folder), and the dataset's
files read back with pyarrow. The tests against LeRobot itself are in lerobot/tests."""

import dataclasses
import json
import signal
import subprocess
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from movrek_testing.recordings import timed, write_recording
from rosbags.rosbag2 import Reader
from rosbags.typesys import Stores, get_typestore
from movrek_testing.simulator import installed_script
from cli_run import GENEROUS_SECONDS, movrek, running_movrek

from movrek.motion import Limits
from movrek.recording.episode import EpisodeError, read_episode
from movrek.recording.lerobot_dataset import MOTOR_KEYS, DatasetError, feature_stats, write_dataset

MS = 1_000_000
TYPESTORE = get_typestore(Stores.ROS2_JAZZY)
T0 = 1_700_000_000_000_000_000  # host clock, ns
JOINTS = np.arange(1, 7) / 10  # each joint's own slope, so a swapped joint shows


def statuses(times_ms, gripper=None) -> np.ndarray:
    """ArmStatus at these times (ms after T0); joint j measures (j+1)/10 · t(s), the gripper -t(s)."""
    times_ms = np.asarray(times_ms, np.float64)
    seconds = times_ms[:, None] / 1000
    return timed("arm_status", T0 + (times_ms * MS).astype(np.int64), mode=1, q=seconds * JOINTS,
                 gripper_q=-seconds[:, 0] if gripper is None else gripper)


def mit(times_ms) -> np.ndarray:
    """MIT set-points at these times; joint j is sent 10 + (j+1)/10 · t(s)."""
    times_ms = np.asarray(times_ms, np.float64)
    return timed("mit_command", T0 + (times_ms * MS).astype(np.int64), q=10 + times_ms[:, None] / 1000 * JOINTS, kp=40)


def in_force(times_ms, values, frame_ms) -> np.ndarray:
    """The latest sample at or before each frame time, by a plain search."""
    return np.array([values[max(i for i, t in enumerate(times_ms) if t <= frame)] for frame in frame_ms])


def test_each_frame_takes_the_sample_in_force_at_its_time(tmp_path):
    """Statuses every 20 ms from 0, commands every 20 ms from 51 ms: frame 0 is at 51 ms (the first
    command), frames 100 ms apart up to the last status at 500 ms; the state at 51 ms is the status of
    40 ms, not the one of 60 ms."""
    status_ms, command_ms = np.arange(0, 501, 20), np.arange(51, 600, 20)
    gripper_ms = [30, 251]
    recording = write_recording(
        tmp_path / "run", statuses(status_ms), mit(command_ms),
        timed("gripper_command", [T0 + t * MS for t in gripper_ms], q=[0.25, 0.75]))
    episode = read_episode(recording, fps=10)

    frame_ms = 51 + 100 * np.arange(5)
    assert len(episode) == 5 and episode.start_ns == T0 + 51 * MS
    measured = np.column_stack([status_ms[:, None] / 1000 * JOINTS, -status_ms / 1000])
    np.testing.assert_allclose(episode.state, in_force(status_ms, measured, frame_ms), rtol=1e-6)
    sent = 10 + command_ms[:, None] / 1000 * JOINTS
    np.testing.assert_allclose(episode.action[:, :6], in_force(command_ms, sent, frame_ms), rtol=1e-6)
    np.testing.assert_allclose(episode.action[:, 6], [0.25, 0.25, 0.75, 0.75, 0.75])
    # Before frame 0: statuses of 0..20 ms (40 ms is in force), none of the commands, no gripper's.
    assert episode.dropped == {"statuses": 2}


def test_set_points_of_partial_commands_are_held_per_joint(tmp_path):
    """A position-velocity command names joints 0 and 2 only: the others keep the MIT set-point."""
    posvel = timed("posvel_command", [T0 + 250 * MS], q=np.full((1, 6), -1.0), enabled_mask=0b101)
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 501, 10)), mit([0]), posvel)
    episode = read_episode(recording, fps=4)  # frames at 0, 250, 500 ms
    np.testing.assert_allclose(episode.action[:, :6], [10 + 0 * JOINTS, [-1, 10, -1, 10, 10, 10],
                                                       [-1, 10, -1, 10, 10, 10]], rtol=1e-6)
    # No gripper command: its action is where it was measured, and the export says so.
    np.testing.assert_allclose(episode.action[:, 6], episode.state[:, 6])
    assert any("gripper was never commanded" in note for note in episode.notes)


def test_a_teleop_folder_takes_the_leaders_positions_clipped_to_the_followers_range(tmp_path):
    folder = tmp_path / "session"
    leader_q = np.array([[3.0, -2.0, 0.5, 0.0, 2.5, -9.0]])  # joints 0, 1, 4 and 5 beyond the default range
    write_recording(folder / "leader", timed("arm_status", T0 + np.arange(0, 301, 2) * MS, q=leader_q, gripper_q=2.0))
    write_recording(folder / "follower", statuses(np.arange(5, 400, 2)), mit(np.arange(5, 400, 2)))
    episode = read_episode(folder, fps=10)
    limits = Limits()
    expected = np.append(np.clip(leader_q[0], limits.min_position, limits.max_position), limits.gripper.max_position)
    assert len(episode) == 3  # from 5 ms (the follower's first status) to 300 ms (the leader's last)
    np.testing.assert_allclose(episode.action, np.tile(expected, (3, 1)), rtol=1e-6)
    np.testing.assert_allclose(episode.state[:, 0], (5 + 100 * np.arange(3)) / 1000 * JOINTS[0], rtol=1e-5)


@pytest.mark.parametrize(
    "batches, message",
    [
        ([statuses(np.arange(0, 90, 2)), mit([0])], "shorter than one frame at 10 fps"),
        # Commands only after the last status: never both in force.
        ([statuses(np.arange(0, 300, 2)), mit([400])], "shorter than one frame"),
        ([statuses(np.arange(0, 500, 2))], "no joint commands"),
        ([statuses([])], "no joint commands"),
        # No status from 200 to 420 ms: the frames at 300 and 400 ms fall inside.
        ([statuses(np.r_[np.arange(0, 201, 2), np.arange(420, 700, 2)]), mit([0])],
         "statuses 220.0 ms without a sample, frames 3-4"),
        ([statuses(np.arange(0, 500, 2)), timed("velocity_command", [T0], dq=np.ones((1, 6)))], "no joint commands"),
        ([statuses(np.arange(0, 500, 2)), timed("posvel_command", [T0], q=np.ones((1, 6)), enabled_mask=0b111)],
         "no set-point for joint 3 commands, joint 4 commands, joint 5 commands"),
    ],
    ids=["short", "commands-after-the-end", "no-commands", "nothing", "gap", "velocity-only", "three-joints-only"],
)
def test_recordings_that_cannot_be_an_episode_are_refused_with_the_reason(tmp_path, batches, message):
    recording = write_recording(tmp_path / "run", *batches)
    with pytest.raises(EpisodeError, match=message):
        read_episode(recording, fps=10)


def test_a_gap_is_kept_when_allowed_its_frames_repeating_the_sample_before_it(tmp_path):
    times = np.r_[np.arange(0, 201, 2), np.arange(420, 700, 2)]
    recording = write_recording(tmp_path / "run", statuses(times), mit([0]))
    episode = read_episode(recording, fps=10, allow_gaps=True)
    # Frames at 200, 300, 400 and 500 ms: the three inside the gap's reach hold the status of 200 ms.
    np.testing.assert_allclose(episode.state[2:6, 0], [0.02, 0.02, 0.02, 0.05], rtol=1e-5)
    assert "gap: statuses 220.0 ms without a sample, frames 3-4" in episode.notes


def test_two_episodes_of_different_lengths_make_one_dataset(tmp_path):
    long = write_recording(tmp_path / "long", statuses(np.arange(0, 1001, 2)), mit([0]))
    short = write_recording(tmp_path / "short", statuses(np.arange(0, 301, 2)), mit([0]))
    episodes = [read_episode(path, fps=20) for path in (long, short)]
    root = tmp_path / "dataset"
    write_dataset(root, episodes, fps=20, task="pick the cube")

    info = json.loads((root / "meta/info.json").read_text())
    assert (info["codebase_version"], info["robot_type"], info["fps"]) == ("v3.0", "movrek_follower", 20)
    assert (info["total_episodes"], info["total_frames"], info["total_tasks"]) == (2, 21 + 7, 1)
    assert info["features"]["observation.state"]["names"] == MOTOR_KEYS == info["features"]["action"]["names"]
    data = pq.read_table(root / "data/chunk-000/file-000.parquet").to_pydict()
    assert data["episode_index"] == [0] * 21 + [1] * 7
    assert data["frame_index"] == list(range(21)) + list(range(7))
    assert data["index"] == list(range(28))
    np.testing.assert_allclose(data["timestamp"], np.r_[np.arange(21), np.arange(7)] / 20, rtol=1e-6)
    np.testing.assert_allclose(data["observation.state"], np.concatenate([e.state for e in episodes]))
    meta = pq.read_table(root / "meta/episodes/chunk-000/file-000.parquet").to_pydict()
    assert meta["length"] == [21, 7] and meta["tasks"] == [["pick the cube"]] * 2
    assert (meta["dataset_from_index"], meta["dataset_to_index"]) == ([0, 21], [21, 28])
    np.testing.assert_allclose(meta["stats/action/max"][1], episodes[1].action.max(axis=0))
    tasks = pq.read_table(root / "meta/tasks.parquet").to_pydict()
    assert tasks == {"task_index": [0], "task": ["pick the cube"]}
    stats = json.loads((root / "meta/stats.json").read_text())
    both = np.concatenate([e.state for e in episodes])
    for name, expected in [("min", both.min(0)), ("max", both.max(0)), ("mean", both.mean(0)), ("std", both.std(0))]:
        np.testing.assert_allclose(stats["observation.state"][name], expected, rtol=1e-5, atol=1e-6, err_msg=name)
    assert stats["index"]["count"] == [28] and stats["index"]["max"] == [27]


def test_append_adds_episodes_in_new_files_and_folds_the_stats(tmp_path):
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 501, 2)), mit([0]))
    episode = read_episode(recording, fps=10)
    root = tmp_path / "dataset"
    write_dataset(root, [episode], fps=10, task="wave")
    with pytest.raises(DatasetError, match="already exists"):
        write_dataset(root, [episode], fps=10, task="wave")
    with pytest.raises(DatasetError, match="recorded at 10 fps, not 20"):
        write_dataset(root, [read_episode(recording, fps=20)], fps=20, task="wave", append=True)
    write_dataset(root, [episode, episode], fps=10, task="point", append=True)

    info = json.loads((root / "meta/info.json").read_text())
    assert (info["total_episodes"], info["total_frames"], info["total_tasks"]) == (3, 18, 2)
    assert info["splits"] == {"train": "0:3"}
    added = pq.read_table(root / "data/chunk-000/file-001.parquet").to_pydict()
    assert added["episode_index"] == [1] * 6 + [2] * 6 and added["index"] == list(range(6, 18))
    assert added["task_index"] == [1] * 12
    meta = pq.read_table(root / "meta/episodes/chunk-000/file-001.parquet").to_pydict()
    assert meta["dataset_from_index"] == [6, 12] and meta["data/file_index"] == [1, 1]
    stats = json.loads((root / "meta/stats.json").read_text())
    assert stats["task_index"]["count"] == [18]
    np.testing.assert_allclose(stats["task_index"]["mean"], [12 / 18])
    assert pq.read_table(root / "meta/tasks.parquet").column("task").to_pylist() == ["wave", "point"]


def test_a_write_that_fails_takes_back_its_files(tmp_path):
    """An append that fails half-way leaves the dataset as it was; a new dataset that fails is gone."""
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 501, 2)), mit([0]))
    episode = read_episode(recording, fps=10)
    broken = dataclasses.replace(episode, action=episode.action[:, :6])  # a column short: refused by pyarrow
    root = tmp_path / "dataset"
    write_dataset(root, [episode], fps=10, task="wave")
    before = {path: path.read_bytes() for path in root.rglob("*") if path.is_file()}
    with pytest.raises(pa.ArrowInvalid):
        write_dataset(root, [episode, broken], fps=10, task="wave", append=True)
    assert {path: path.read_bytes() for path in root.rglob("*") if path.is_file()} == before
    with pytest.raises(pa.ArrowInvalid):
        write_dataset(tmp_path / "new", [episode, broken], fps=10, task="wave")
    assert not (tmp_path / "new").exists()


def test_the_stats_are_the_features_own():
    values = np.array([[0.0, 1.0], [2.0, 1.0], [4.0, 1.0], [6.0, 1.0]], np.float32)
    stats = feature_stats(values)
    np.testing.assert_allclose(stats["mean"], [3.0, 1.0])
    np.testing.assert_allclose(stats["std"], [np.sqrt(5.0), 0.0], atol=1e-6)
    assert stats["count"].tolist() == [4]
    assert stats["q01"][0] <= stats["q50"][0] <= stats["q99"][0] and 0 <= stats["q50"][0] <= 6
    single = feature_stats(np.array([7], np.int64))
    assert single["q90"].tolist() == single["mean"].tolist() == [7.0]  # one frame: its quantiles are its mean


def bag_positions(folder) -> np.ndarray:
    """Every /joint_states position of a recording, read with rosbags."""
    with Reader(folder) as reader:
        connections = [c for c in reader.connections if c.topic == "/joint_states"]
        return np.array([TYPESTORE.deserialize_cdr(data, c.msgtype).position
                         for c, _, data in reader.messages(connections=connections)], np.float32)


def test_a_teleop_recording_exports_the_follower_and_the_clipped_leader(start_simulator, tmp_path):
    """`movrek teleop --record` with the hand moving the leader past joint 4's range, exported: each
    state is a status of the follower's recording, each action one of the leader's, clipped."""
    hand = tmp_path / "hand"
    leader, follower = start_simulator("--hand", str(hand)), start_simulator()
    folder = tmp_path / "demo"
    with running_movrek("teleop", "--leader", leader.device, "--follower", follower.device, "--record", str(folder),
                        "--link-timeout", "1") as teleop:
        assert teleop.stdout.readline().startswith("teleop: ")
        with open(hand, "w") as fifo:
            # Soft pulls, which the follower can keep up with; joint 4's range ends at 1.8 rad.
            fifo.write("hand 0 0.5 2\nhand 4 2.8 0.4\n")
        time.sleep(3)
        teleop.send_signal(signal.SIGINT)
        assert teleop.wait(timeout=GENEROUS_SECONDS) == 130, teleop.stderr.read()
    # A loaded machine delays statuses past a frame period now and then: the values are checked here.
    result = movrek("export", "--lerobot", str(tmp_path / "dataset"), "--fps", "30", "--task", "t", "--allow-gaps",
                    str(folder))
    assert result.returncode == 0, result.stderr
    data = pq.read_table(tmp_path / "dataset/data/chunk-000/file-000.parquet").to_pydict()
    states, actions = np.array(data["observation.state"], np.float32), np.array(data["action"], np.float32)
    assert len(states) > 30 * 2
    followed, led = bag_positions(folder / "follower"), bag_positions(folder / "leader")
    limits = Limits()
    clipped = np.clip(led, np.append(limits.min_position, limits.gripper.min_position),
                      np.append(limits.max_position, limits.gripper.max_position)).astype(np.float32)
    assert all(np.any(np.all(followed == state, axis=1)) for state in states)
    assert all(np.any(np.all(clipped == action, axis=1)) for action in actions)
    assert led[:, 4].max() > 1.85 and actions[:, 4].max() == np.float32(1.8)  # the leader went past; clipped


def test_movrek_export_says_what_it_made_and_refuses_an_existing_folder(tmp_path):
    movrek = installed_script("movrek", "MOVREK_CLI")
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 501, 2)), mit([100]))
    root = tmp_path / "dataset"
    command = [movrek, "export", "--lerobot", str(root), "--fps", "10", "--task", "wave", str(recording)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{recording}: episode 0, 5 frames; before frame 0, dropped 50 statuses; the gripper was never commanded: "
        "its action is its measured position",
        f"{root}: 1 episodes, 5 frames at 10 fps added; the dataset holds 1 episodes, 5 frames",
    ]
    refused = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == f"movrek: {root}: already exists (give a new folder, or --append to add to its dataset)\n"
    gap = write_recording(tmp_path / "gap", statuses(np.r_[np.arange(0, 201, 2), np.arange(420, 700, 2)]), mit([0]))
    refused = subprocess.run([*command[:3], str(tmp_path / "other"), *command[4:-1], str(gap)],
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "frames 3-4" in refused.stderr and not (tmp_path / "other").exists()


def synthetic_frames(times_ms, width=160, height=120):
    """Camera frames captured at these times (ms after T0), each showing its number."""
    import cv2

    from movrek.cameras.sources import counter_image

    return [(T0 + round(t * MS), width, height, cv2.imencode(".jpg", counter_image(n, width, height))[1].tobytes())
            for n, t in enumerate(times_ms)]


def decoded_video(path):
    """Each frame of a video: its pts (s) and the number the synthetic camera drew in it."""
    import av

    from movrek.cameras.sources import read_counter

    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        return [(float(frame.pts * stream.time_base), read_counter(frame.to_ndarray(format="rgb24")))
                for frame in container.decode(stream)]


def test_cameras_become_video_features_one_frame_per_dataset_frame_chosen_by_capture_time(tmp_path):
    # front at 30 fps; wrist at 12.5 fps (slower than the grid: its frames repeat), from t = 50 ms
    front = synthetic_frames(np.arange(0, 1000, 1000 / 30))
    wrist = synthetic_frames(np.arange(50, 1000, 80))
    recording = write_recording(tmp_path / "run", statuses(np.arange(0, 1001, 2)), mit([0]),
                                cameras={"front": front, "wrist": wrist})
    episode = read_episode(recording, 20)
    assert episode.start_ns == T0 + 50 * MS  # the first frame with every camera's image
    frame_ns = episode.start_ns + np.arange(len(episode)) * 50 * MS
    expected = {name: [int(np.searchsorted([t for t, *_ in frames], t, side="right")) - 1 for t in frame_ns]
                for name, frames in (("front", front), ("wrist", wrist))}
    note = next(note for note in episode.notes if note.startswith("camera wrist"))
    assert "repeated (the camera gave none newer)" in note and "staleness" in note

    root = tmp_path / "dataset"
    done = export(root, 20, recording, recording)
    assert done.returncode == 0, done.stderr
    info = json.loads((root / "meta/info.json").read_text())
    assert info["video_path"] == "videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4"
    feature = info["features"]["observation.images.front"]
    assert feature["dtype"] == "video" and feature["shape"] == [120, 160, 3]
    assert feature["names"] == ["height", "width", "channels"]
    assert feature["info"]["video.codec"] in ("av1", "h264") and feature["info"]["video.fps"] == 20
    assert feature["info"]["video.pix_fmt"] == "yuv420p" and feature["info"]["video.g"] == 2
    rows = pq.read_table(root / "meta/episodes/chunk-000/file-000.parquet").to_pylist()
    for index, row in enumerate(rows):
        for name in ("front", "wrist"):
            key = f"observation.images.{name}"
            assert (row[f"videos/{key}/chunk_index"], row[f"videos/{key}/file_index"]) == (0, index)
            assert row[f"videos/{key}/to_timestamp"] == pytest.approx(len(episode) / 20)
            video = decoded_video(root / f"videos/{key}/chunk-000/file-{index:03d}.mp4")
            assert [pts for pts, _ in video] == pytest.approx(np.arange(len(episode)) / 20)  # every frame on the grid
            assert [number for _, number in video] == expected[name]
            mean = np.asarray(row[f"stats/{key}/mean"])
            assert mean.shape == (3, 1, 1) and (0 < mean).all() and (mean < 1).all()
    stats = json.loads((root / "meta/stats.json").read_text())
    assert np.asarray(stats["observation.images.wrist"]["max"]).shape == (3, 1, 1)


def export(root, fps, *recordings, append=False):
    """`movrek export`, in a process of its own: the video encoder's memory stays out of this one
    (forking a process holding it stalls it, which the loop-timing tests would feel)."""
    return movrek("export", "--lerobot", str(root), "--fps", str(fps), "--task", "look", *map(str, recordings),
                  *(["--append"] if append else []))


def test_episodes_with_other_cameras_than_the_dataset_s_are_refused(tmp_path):
    from cli_run import failure_line

    plain = write_recording(tmp_path / "plain", statuses(np.arange(0, 501, 2)), mit([0]))
    seen = write_recording(tmp_path / "seen", statuses(np.arange(0, 501, 2)), mit([0]),
                           cameras={"front": synthetic_frames(np.arange(0, 500, 40))})
    refused = f"movrek: {plain}: cameras none, where the dataset's are front"
    assert failure_line(export(tmp_path / "a", 10, seen, plain)) == refused
    assert not (tmp_path / "a").exists()
    assert export(tmp_path / "b", 10, seen).returncode == 0
    assert failure_line(export(tmp_path / "b", 10, plain, append=True)) == refused
    assert export(tmp_path / "b", 10, seen, append=True).returncode == 0
    assert (tmp_path / "b/videos/observation.images.front/chunk-000/file-001.mp4").is_file()
