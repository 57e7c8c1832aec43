"""A camera's frames as a LeRobot v3.0 video feature: encoded with PyAV as LeRobot encodes its
own (AV1 with libsvtav1 where this FFmpeg has it, else H.264; yuv420p, a key frame every second
frame, crf 30), one video frame per dataset frame on the fps grid, its `info` the `video.*` keys
LeRobot writes, and its statistics per channel in [0, 1] over sampled frames as LeRobot computes
them.

The frames reach the video in their true colours, red first, as LeRobot's own cameras hand them
over. A JPEG in the usual order (a V4L2 camera's, a synthetic one's) is decoded and turned from
OpenCV's BGR to RGB; one whose red and blue are swapped (LeRobot's ZMQ camera format, the virtual
arm's cameras: its server hands OpenCV RGB pixels as if they were BGR) is decoded as it is, as
LeRobot's ZMQ camera takes it."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

# As LeRobot 0.6.1's VideoEncoderConfig defaults.
PIX_FMT = "yuv420p"
GOP = 2
CRF = 30
SVTAV1_PRESET = 12
# As LeRobot samples an episode's images for their statistics (compute_stats.sample_indices),
# and shrinks each (auto_downsample_height_width).
MIN_SAMPLES, MAX_SAMPLES, SAMPLES_POWER = 100, 10_000, 0.75
DOWNSAMPLE_TARGET, DOWNSAMPLE_ABOVE = 150, 300


def video_codec() -> str:
    """LeRobot's default codec where the FFmpeg PyAV carries has its encoder, else H.264."""
    import av

    return "libsvtav1" if "libsvtav1" in av.codecs_available else "h264"


def _options(codec: str) -> dict[str, str]:
    options = {"g": str(GOP), "crf": str(CRF)}
    if codec == "libsvtav1":
        options.update(preset=str(SVTAV1_PRESET), **{"svtav1-params": "fast-decode=0"})
    return options


def decode(jpeg: bytes, swapped_red_blue: bool = False) -> npt.NDArray[np.uint8]:
    """The frame's pixels, red, green, blue."""
    try:
        import cv2
    except ImportError:
        raise ValueError("decoding camera frames needs OpenCV: pip install 'movrek_usb[cameras]'") from None

    image = cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)
    if image is None:
        raise ValueError("a camera frame that is not a JPEG")
    return image if swapped_red_blue else cv2.cvtColor(image, cv2.COLOR_BGR2RGB)


def encode(jpegs: list[bytes], path: Path, fps: int, codec: str, swapped_red_blue: bool = False) -> dict[str, Any]:
    """Writes the frames as an MP4 at `fps` (frame i at i / fps s); returns the feature's info.
    swapped_red_blue: the JPEGs hold red and blue swapped (see decode)."""
    import av

    os.environ.setdefault("SVT_LOG", "1")  # SVT-AV1's own lines on standard error: errors only

    path.parent.mkdir(parents=True, exist_ok=True)
    first = decode(jpegs[0], swapped_red_blue)
    height, width = first.shape[:2]
    with av.open(str(path), "w") as output:
        stream = output.add_stream(codec, fps, options=_options(codec))
        context = stream.codec_context
        context.pix_fmt, context.width, context.height = PIX_FMT, width, height
        for jpeg in jpegs:
            image = decode(jpeg, swapped_red_blue)
            if image.shape[:2] != (height, width):
                raise ValueError(f"a camera frame of {image.shape[1]}x{image.shape[0]} among frames of {width}x{height}")
            output.mux(stream.encode(av.VideoFrame.from_ndarray(image, format="rgb24")))
        output.mux(stream.encode())
    with av.open(str(path)) as written:
        video = written.streams.video[0]
        context = video.codec_context
        info = {"video.height": context.height, "video.width": context.width,
                "video.codec": context.codec.canonical_name, "video.pix_fmt": context.pix_fmt,
                "video.fps": round(video.base_rate.numerator / video.base_rate.denominator), "video.channels": 3}
    info.update({"video.g": GOP, "video.crf": CRF, "video.preset": SVTAV1_PRESET if codec == "libsvtav1" else None,
                 "video.fast_decode": 0, "video.extra_options": {}, "video.video_backend": "pyav",
                 "has_audio": False, "is_depth_map": False})
    return info


def feature(height: int, width: int, info: dict[str, Any]) -> dict[str, Any]:
    return {"dtype": "video", "shape": [height, width, 3], "names": ["height", "width", "channels"], "info": info}


def sampled_pixels(jpegs: list[bytes], swapped_red_blue: bool = False) -> tuple[npt.NDArray[np.float64], int]:
    """The pixels of the frames LeRobot would sample for statistics, (pixels, 3: red, green, blue)
    in [0, 255], and how many frames."""
    count = len(jpegs)
    samples = count if count < MIN_SAMPLES else max(MIN_SAMPLES, min(int(count**SAMPLES_POWER), MAX_SAMPLES))
    chosen = np.round(np.linspace(0, count - 1, samples)).astype(int).tolist()
    pixels = []
    for index in chosen:
        image = decode(jpegs[index], swapped_red_blue)
        height, width = image.shape[:2]
        if max(width, height) >= DOWNSAMPLE_ABOVE:
            step = int(width / DOWNSAMPLE_TARGET) if width > height else int(height / DOWNSAMPLE_TARGET)
            image = image[::step, ::step]
        pixels.append(image.reshape(-1, 3))
    return np.concatenate(pixels).astype(np.float64), len(chosen)
