"""movrek export of a recording with cameras, beside a plain PyAV encode of the same frames (the
floor: decoding each JPEG and encoding it with the same codec and options, nothing else).

    python bench/recording/export_bench.py [--seconds 60] [--cameras 2] [--fps 30]   (after pip install .)

The recording is synthetic (statuses at 500 Hz, one MIT command, 640x480 frames drawn by the
synthetic camera at 30 fps), written as the recording writer writes one; the export samples it at
--fps. Figures follow the machine's load."""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "testing"))  # the shared fixtures

from movrek.cameras.sources import counter_image  # noqa: E402
from movrek.recording import lerobot_video  # noqa: E402
from movrek.recording.episode import read_episode  # noqa: E402
from movrek.recording.lerobot_dataset import write_dataset  # noqa: E402
from movrek_testing.recordings import timed, write_recording  # noqa: E402

MS = 1_000_000
T0 = 1_700_000_000_000_000_000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--cameras", type=int, default=2)
    parser.add_argument("--fps", type=int, default=30)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="export_bench"))
    try:
        status_ms = np.arange(0, args.seconds * 1000 + 1, 2.0)
        frame_ms = np.arange(0, args.seconds * 1000, 1000 / 30)
        jpegs = [cv2.imencode(".jpg", counter_image(n, 640, 480))[1].tobytes() for n in range(len(frame_ms))]
        cameras = {f"camera{c}": [(T0 + round(t * MS), 640, 480, jpeg) for t, jpeg in zip(frame_ms, jpegs)]
                   for c in range(args.cameras)}
        recording = write_recording(folder / "run", timed("arm_status", T0 + (status_ms * MS).astype(np.int64), mode=1),
                                    timed("mit_command", np.array([T0], np.int64)), cameras=cameras)
        codec = lerobot_video.video_codec()
        print(f"{args.seconds:g} s, {args.cameras} cameras of 640x480 at 30 fps ({len(jpegs)} frames each), "
              f"exported at {args.fps} fps with {codec}")
        start = time.perf_counter()
        episode = read_episode(recording, args.fps)
        read_s = time.perf_counter() - start
        write_dataset(folder / "dataset", [episode], args.fps, "bench")
        export_s = time.perf_counter() - start
        start = time.perf_counter()
        for camera in range(args.cameras):
            lerobot_video.encode(episode.images[f"camera{camera}"], folder / f"plain{camera}.mp4", args.fps, codec)
        plain_s = time.perf_counter() - start
        print(f"movrek export: {export_s:.2f} s (reading the recording {read_s:.2f} s); plain PyAV encode of the "
              f"same {len(episode)} frames per camera: {plain_s:.2f} s (the floor)")
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
