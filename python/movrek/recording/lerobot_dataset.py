"""Episodes written as a LeRobotDataset in its v3.0 layout, with pyarrow and NumPy only:

    meta/info.json                            features, fps, counts, path templates
    meta/stats.json                           per-feature statistics over every frame
    meta/tasks.parquet                        one row per task (the task text is the index)
    meta/episodes/chunk-000/file-000.parquet  one row per episode: its frames' place, its statistics
    data/chunk-000/file-000.parquet           one row per frame, many episodes per file

Files are laid out, typed and filled as LeRobot 0.6.1 writes them when it records, so that its
LeRobotDataset loads them and its tools (training, visualisation) take them as its own. Appending
starts new data and episode files, as LeRobot does when it resumes a dataset."""

from __future__ import annotations

import json
import shutil
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.parquet as pq

from . import lerobot_video
from .episode import Episode
from .ros2_bag import JOINT_NAMES

CODEBASE_VERSION = "v3.0"
ROBOT_TYPE = "movrek_follower"
# The robot's keys: one position per joint and the gripper, rad.
MOTOR_KEYS = [f"{name}.pos" for name in JOINT_NAMES]
CHUNKS_SIZE = 1000  # files per chunk folder
DATA_FILES_SIZE_IN_MB = 100
VIDEO_FILES_SIZE_IN_MB = 200
CHUNK_FILE = "chunk-{chunk_index:03d}/file-{file_index:03d}"
DATA_PATH = "data/" + CHUNK_FILE + ".parquet"
EPISODES_PATH = "meta/episodes/" + CHUNK_FILE + ".parquet"
TASKS_PATH = "meta/tasks.parquet"
INFO_PATH = "meta/info.json"
STATS_PATH = "meta/stats.json"
VIDEO_PATH = "videos/{video_key}/" + CHUNK_FILE + ".mp4"
IMAGE_KEY = "observation.images.{camera}"

_vector = {"dtype": "float32", "shape": [len(MOTOR_KEYS)], "names": MOTOR_KEYS}
_index = {"dtype": "int64", "shape": [1], "names": None}
FEATURES: dict[str, dict[str, Any]] = {
    "action": _vector,
    "observation.state": _vector,
    "timestamp": {"dtype": "float32", "shape": [1], "names": None},
    "frame_index": _index,
    "episode_index": _index,
    "index": _index,
    "task_index": _index,
}

# As LeRobot estimates quantiles: a histogram of this many bins between each dimension's extremes.
QUANTILES = (0.01, 0.10, 0.50, 0.90, 0.99)
QUANTILE_BINS = 5000


class DatasetError(ValueError):
    """A dataset folder that cannot take the episodes; the text says why."""


def feature_stats(values: npt.NDArray[Any]) -> dict[str, npt.NDArray[Any]]:
    """min, max, mean, std, count and quantiles of one feature over an episode's frames (values:
    (frames,) or (frames, size)), computed as LeRobot computes an episode's: in the values' own
    precision (integers in double), quantiles from the histogram."""
    batch = values.reshape(len(values), -1)
    batch = batch.astype(np.result_type(batch.dtype, np.float32), copy=False)
    count = np.array([len(batch)])
    low, high, mean = np.min(batch, axis=0), np.max(batch, axis=0), np.mean(batch, axis=0)
    if len(batch) < 2:
        stats = {"min": low, "max": high, "mean": mean, "std": np.std(batch, axis=0), "count": count}
        return {**stats, **{_quantile_key(q): mean.copy() for q in QUANTILES}}
    std = np.sqrt(np.maximum(0, np.mean(batch**2, axis=0) - mean**2))
    stats = {"min": low, "max": high, "mean": mean, "std": std, "count": count}
    columns = []
    for column in range(batch.shape[1]):
        edges = np.linspace(low[column] - 1e-10, high[column] + 1e-10, QUANTILE_BINS + 1)
        histogram, _ = np.histogram(batch[:, column], bins=edges)
        columns.append((np.cumsum(histogram.astype(np.float64)), edges))
    for q in QUANTILES:
        stats[_quantile_key(q)] = np.array([_quantile(cumulative, edges, q * len(batch))
                                            for cumulative, edges in columns])
    return stats


def _quantile_key(q: float) -> str:
    return f"q{int(q * 100):02d}"


def _quantile(cumulative: npt.NDArray[np.float64], edges: npt.NDArray[Any], target: float) -> Any:
    """Where the cumulative histogram reaches `target`, interpolated inside its bin."""
    index = int(np.searchsorted(cumulative, target))
    if index == 0:
        return edges[0]
    if index >= len(cumulative):
        return edges[-1]
    before = cumulative[index - 1]
    inside = cumulative[index] - before
    if inside == 0:
        return edges[index]
    return edges[index] + (target - before) / inside * (edges[index + 1] - edges[index])


def aggregate(total: dict[str, dict[str, Any]], episode: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
    """The dataset's statistics with one more episode's folded in: extremes of extremes, means and
    quantiles weighted by count, variance pooled; as LeRobot folds each saved episode in."""
    folded = {}
    for key in total.keys() | episode.keys():
        parts = [stats[key] for stats in (total, episode) if key in stats]
        counts = np.stack([np.asarray(part["count"]) for part in parts])
        count = counts.sum(axis=0)
        means = np.stack([np.asarray(part["mean"]) for part in parts])
        while counts.ndim < means.ndim:
            counts = np.expand_dims(counts, axis=-1)
        mean = (means * counts).sum(axis=0) / count
        variances = np.stack([np.asarray(part["std"]) ** 2 for part in parts])
        variance = ((variances + (means - mean) ** 2) * counts).sum(axis=0) / count
        folded[key] = {
            "min": np.min(np.stack([np.asarray(part["min"]) for part in parts]), axis=0),
            "max": np.max(np.stack([np.asarray(part["max"]) for part in parts]), axis=0),
            "mean": mean,
            "std": np.sqrt(variance),
            "count": count,
        }
        for q in map(_quantile_key, QUANTILES):
            if all(q in part for part in parts):
                folded[key][q] = (np.stack([np.asarray(part[q]) for part in parts]) * counts).sum(axis=0) / count
    return folded


def _as_lists(stats: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
    return {key: {name: np.asarray(value).tolist() for name, value in values.items()} for key, values in stats.items()}


# The data files' column types, and the datasets library's description of them that LeRobot's
# files carry in their schema (a reader without LeRobot's features takes the types from it).
_ARROW_TYPES = {"float32": pa.float32(), "int64": pa.int64()}


def _data_schema() -> pa.Schema:
    fields, described = [], {}
    for key, feature in FEATURES.items():
        value = _ARROW_TYPES[feature["dtype"]]
        if feature["shape"] == [1]:
            fields.append(pa.field(key, value))
            described[key] = {"dtype": feature["dtype"], "_type": "Value"}
        else:
            fields.append(pa.field(key, pa.list_(value, feature["shape"][0])))
            described[key] = {"feature": {"dtype": feature["dtype"], "_type": "Value"},
                              "length": feature["shape"][0], "_type": "List"}
    return pa.schema(fields, metadata={"huggingface": json.dumps({"info": {"features": described}})})


DATA_SCHEMA = _data_schema()


def _tasks_table(tasks: Sequence[str]) -> pa.Table:
    """meta/tasks.parquet as pandas writes LeRobot's DataFrame: task_index, indexed by the task."""
    pandas = {
        "index_columns": ["task"],
        "column_indexes": [{"name": None, "field_name": None, "pandas_type": "unicode", "numpy_type": "object",
                            "metadata": {"encoding": "UTF-8"}}],
        "columns": [
            {"name": "task_index", "field_name": "task_index", "pandas_type": "int64", "numpy_type": "int64",
             "metadata": None},
            {"name": "task", "field_name": "task", "pandas_type": "unicode", "numpy_type": "object", "metadata": None},
        ],
        "attributes": {},
        "creator": {"library": "pyarrow", "version": pa.__version__},
        "pandas_version": "2.3.3",
    }
    schema = pa.schema([("task_index", pa.int64()), ("task", pa.string())],
                       metadata={"pandas": json.dumps(pandas)})
    return pa.table([pa.array(range(len(tasks)), pa.int64()), pa.array(list(tasks), pa.string())], schema=schema)


class Dataset:
    """A dataset folder being written: what it held before (when appending) and what is added."""

    def __init__(self, root: Path, fps: int, append: bool) -> None:
        self.root = root
        self.fps = fps
        self.tasks: list[str] = []
        self.stats: dict[str, dict[str, Any]] = {}
        self.episodes = self.frames = 0
        self.chunk_index = self.file_index = 0  # of the next file to write
        self.created: list[Path] = []  # the data, episode and video files written here
        self.features: dict[str, dict[str, Any]] = dict(FEATURES)  # and the cameras' videos
        self.videos: dict[str, tuple[int, int]] = {}  # per video key, the next video file's place
        self.codec = ""
        if not root.exists():
            return
        if not append:
            raise DatasetError(f"{root}: already exists (give a new folder, or --append to add to its dataset)")
        if not (root / INFO_PATH).is_file():
            raise DatasetError(f"{root}: not a LeRobot dataset (no {INFO_PATH}), so nothing to append to")
        self._load()

    def _load(self) -> None:
        info = json.loads((self.root / INFO_PATH).read_text())
        if info.get("codebase_version") != CODEBASE_VERSION:
            raise DatasetError(f"{self.root}: a dataset of layout {info.get('codebase_version')}, not {CODEBASE_VERSION}")
        if info.get("fps") != self.fps:
            raise DatasetError(f"{self.root}: recorded at {info.get('fps')} fps, not {self.fps}")
        theirs = {key: {name: value for name, value in feature.items() if name in ("dtype", "shape", "names")}
                  for key, feature in info.get("features", {}).items()}
        if ({key: value for key, value in theirs.items() if key in FEATURES} != FEATURES
                or any(theirs[key]["dtype"] != "video" for key in theirs.keys() - FEATURES.keys())):
            raise DatasetError(f"{self.root}: its features are not this robot's ({', '.join(sorted(theirs))})")
        self.features = info["features"]
        for key, feature in self.features.items():
            if feature["dtype"] == "video":
                self.codec = feature["info"]["video.codec"]
                files = [(int(path.parent.name[6:]), int(path.stem[5:]))
                         for path in (self.root / "videos" / key).glob("chunk-*/file-*.mp4")]
                self.videos[key] = self._after(*max(files, default=(0, -1)))
        self.episodes, self.frames = info["total_episodes"], info["total_frames"]
        self.tasks = pq.read_table(self.root / TASKS_PATH).column("task").to_pylist()
        self.stats = json.loads((self.root / STATS_PATH).read_text())
        last = (0, -1)
        for path in (self.root / "meta" / "episodes").glob("chunk-*/file-*.parquet"):
            last = max(last, (int(path.parent.name[6:]), int(path.stem[5:])))
        for path in (self.root / "data").glob("chunk-*/file-*.parquet"):
            last = max(last, (int(path.parent.name[6:]), int(path.stem[5:])))
        self.chunk_index, self.file_index = self._after(*last)

    @staticmethod
    def _after(chunk_index: int, file_index: int) -> tuple[int, int]:
        return (chunk_index + 1, 0) if file_index + 1 >= CHUNKS_SIZE else (chunk_index, file_index + 1)

    def task_index(self, task: str) -> int:
        if task not in self.tasks:
            self.tasks.append(task)
        return self.tasks.index(task)

    def _check_cameras(self, episodes: Sequence[Episode]) -> None:
        """Every episode has the dataset's cameras (a new dataset: the first episode's), each at
        one size throughout."""
        videos = [key for key, feature in self.features.items() if feature["dtype"] == "video"]
        if not self.episodes and not videos and episodes:
            videos = [IMAGE_KEY.format(camera=camera) for camera in episodes[0].images]
        for episode in episodes:
            keys = [IMAGE_KEY.format(camera=camera) for camera in episode.images]
            if sorted(keys) != sorted(videos):
                has = ", ".join(episode.images) or "none"
                wanted = ", ".join(key.rpartition(".")[2] for key in videos) or "none"
                raise DatasetError(f"{episode.source}: cameras {has}, where the dataset's are {wanted}")
        for key in videos:
            self.videos.setdefault(key, (0, 0))

    def write(self, episodes: Sequence[Episode], task: str) -> None:
        """Adds the episodes, all of one task, a data file and an episodes file at a time."""
        self._check_cameras(episodes)
        if self.videos and not self.codec:
            self.codec = lerobot_video.video_codec()
        task_index = self.task_index(task)
        frames_per_file = DATA_FILES_SIZE_IN_MB * 1024 * 1024 // _frame_bytes()
        start = 0
        while start < len(episodes):
            batch, frames = [], 0
            while start < len(episodes) and (not batch or frames + len(episodes[start]) <= frames_per_file):
                batch.append(episodes[start])
                frames += len(episodes[start])
                start += 1
            self._write_files(batch, task, task_index)
            self.chunk_index, self.file_index = self._after(self.chunk_index, self.file_index)
        self._write_meta()

    def _write_files(self, episodes: Sequence[Episode], task: str, task_index: int) -> None:
        place = {"chunk_index": self.chunk_index, "file_index": self.file_index}
        data_path = self.root / DATA_PATH.format(**place)
        episodes_path = self.root / EPISODES_PATH.format(**place)
        self.created += [data_path, episodes_path]
        data_path.parent.mkdir(parents=True, exist_ok=True)
        rows: list[dict[str, Any]] = []
        with pq.ParquetWriter(data_path, DATA_SCHEMA, compression="snappy", use_dictionary=True) as writer:
            for episode in episodes:
                columns = self._columns(episode, task_index)
                writer.write_table(pa.table([_arrow(columns[key], DATA_SCHEMA.field(key).type) for key in FEATURES],
                                            schema=DATA_SCHEMA))
                stats = {key: feature_stats(values) for key, values in columns.items()}
                videos: dict[str, Any] = {}
                for camera, jpegs in episode.images.items():
                    key = IMAGE_KEY.format(camera=camera)
                    swapped = camera in episode.swapped_red_blue
                    videos.update(self._write_video(key, jpegs, swapped))
                    stats[key] = image_stats(jpegs, swapped)
                self.stats = aggregate(self.stats, stats) if self.stats else stats
                row = {"episode_index": self.episodes, "tasks": [task], "length": len(episode),
                       "data/chunk_index": self.chunk_index, "data/file_index": self.file_index,
                       "dataset_from_index": self.frames, "dataset_to_index": self.frames + len(episode), **videos}
                row.update({f"stats/{key}/{name}": value.tolist() for key, values in stats.items()
                            for name, value in values.items()})
                row.update({"meta/episodes/chunk_index": self.chunk_index, "meta/episodes/file_index": self.file_index})
                rows.append(row)
                self.episodes += 1
                self.frames += len(episode)
        episodes_path.parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(pa.Table.from_pylist(rows), episodes_path, compression="snappy", use_dictionary=True)

    def _write_video(self, key: str, jpegs: list[bytes], swapped_red_blue: bool) -> dict[str, Any]:
        """An episode's frames of one camera as a video file of its own; the episode's columns
        that place it."""
        chunk_index, file_index = self.videos[key]
        path = self.root / VIDEO_PATH.format(video_key=key, chunk_index=chunk_index, file_index=file_index)
        if path.exists():
            raise DatasetError(f"{path}: already exists")
        self.created.append(path)
        try:
            info = lerobot_video.encode(jpegs, path, self.fps, self.codec, swapped_red_blue)
        except ValueError as error:
            raise DatasetError(f"{key}: {error}") from None
        feature = lerobot_video.feature(info["video.height"], info["video.width"], info)
        if key in self.features and self.features[key]["shape"] != feature["shape"]:
            raise DatasetError(f"{key}: frames of {info['video.width']}x{info['video.height']}, where the dataset's "
                               f"are {self.features[key]['shape'][1]}x{self.features[key]['shape'][0]}")
        self.features.setdefault(key, feature)
        self.videos[key] = self._after(chunk_index, file_index)
        return {f"videos/{key}/chunk_index": chunk_index, f"videos/{key}/file_index": file_index,
                f"videos/{key}/from_timestamp": 0.0, f"videos/{key}/to_timestamp": len(jpegs) / self.fps}

    def _columns(self, episode: Episode, task_index: int) -> dict[str, npt.NDArray[Any]]:
        """An episode's frames, feature by feature, as LeRobot holds them when it computes their
        statistics (the timestamps in double; stored as float32)."""
        frames = np.arange(len(episode), dtype=np.int64)
        return {
            "action": episode.action.astype(np.float32),
            "observation.state": episode.state.astype(np.float32),
            "timestamp": frames / self.fps,
            "frame_index": frames,
            "episode_index": np.full(len(episode), self.episodes, np.int64),
            "index": self.frames + frames,
            "task_index": np.full(len(episode), task_index, np.int64),
        }

    def _write_meta(self) -> None:
        info = {
            "codebase_version": CODEBASE_VERSION,
            "fps": self.fps,
            "features": self.features,
            "total_episodes": self.episodes,
            "total_frames": self.frames,
            "total_tasks": len(self.tasks),
            "chunks_size": CHUNKS_SIZE,
            "data_files_size_in_mb": DATA_FILES_SIZE_IN_MB,
            "video_files_size_in_mb": VIDEO_FILES_SIZE_IN_MB,
            "data_path": DATA_PATH,
            "video_path": VIDEO_PATH if self.videos else None,
            "robot_type": ROBOT_TYPE,
            "splits": {"train": f"0:{self.episodes}"},
        }
        pq.write_table(_tasks_table(self.tasks), self.root / TASKS_PATH)
        (self.root / STATS_PATH).write_text(json.dumps(_as_lists(self.stats), indent=4))
        (self.root / INFO_PATH).write_text(json.dumps(info, indent=4))


def image_stats(jpegs: list[bytes], swapped_red_blue: bool = False) -> dict[str, npt.NDArray[Any]]:
    """A camera's statistics over an episode, as LeRobot's: per channel (red, green, blue), in
    [0, 1], each of shape (3, 1, 1), over the frames it samples; count: the frames sampled."""
    pixels, sampled = lerobot_video.sampled_pixels(jpegs, swapped_red_blue)
    stats = {name: (np.asarray(value, np.float64) / 255).reshape(3, 1, 1)
             for name, value in feature_stats(pixels).items() if name != "count"}
    return {**stats, "count": np.array([sampled])}


def _arrow(values: npt.NDArray[Any], kind: pa.DataType) -> pa.Array:
    if pa.types.is_fixed_size_list(kind):
        flat = pa.array(values.astype(np.float32).reshape(-1), kind.value_type)
        return pa.FixedSizeListArray.from_arrays(flat, kind.list_size)
    return pa.array(values.astype(kind.to_pandas_dtype()), kind)


def _frame_bytes() -> int:
    return sum(4 * feature["shape"][0] if feature["dtype"] == "float32" else 8 for feature in FEATURES.values())


def write_dataset(root: Path, episodes: Sequence[Episode], fps: int, task: str, append: bool = False) -> Dataset:
    """Writes the episodes into `root`: a new folder, or with append an existing dataset of this
    robot at the same fps (a missing folder is made new). DatasetError: root refused. A write that
    fails half-way takes back what it wrote: a new dataset is removed, an appended one loses the
    files it gained (its meta files are written last)."""
    dataset = Dataset(root, fps, append)
    new = not root.exists()
    root.mkdir(parents=True, exist_ok=True)
    try:
        dataset.write(episodes, task)
    except BaseException:
        if new:
            shutil.rmtree(root, ignore_errors=True)
        for path in dataset.created:
            path.unlink(missing_ok=True)
        raise
    return dataset
