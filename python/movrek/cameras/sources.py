"""Camera back-ends: each opens one camera and gives its frames one at a time, each as the JPEG
the camera made (or, for a camera that sends raw pixels, encoded once here), with its capture
instant on the host's monotonic clock (`time.monotonic_ns()`, the clock of the telemetry stream's
`host_time_ns`).

A source string names a camera:

    synthetic:30                       a frame counter drawn in the image, 30 frames a second
    synthetic:30?size=320x240          ... at another size (640x480 by default)
    zmq://127.0.0.1:5560/front         LeRobot's ZMQ camera format (what movrek-sim publishes)
    v4l2:/dev/video0                   a V4L2 camera through OpenCV, MJPG where it offers it
    v4l2:/dev/video0?size=1280x720&fps=30

The back-ends read in calls that release the interpreter lock (OpenCV's grab, ZeroMQ's receive,
a sleep); they are run by the capture process (`movrek.cameras.capture`), never in the program
that drives the arm."""

from __future__ import annotations

import base64
import json
import time
from dataclasses import dataclass
from typing import Any, Protocol
from urllib.parse import parse_qs, urlsplit

import numpy as np

# A camera that gives no frame for this long (or ten frame periods, if longer) is dead.
DEAD_AFTER_S = 2.0
DEFAULT_SIZE = (640, 480)


class CameraError(RuntimeError):
    """A camera that cannot be opened, or that stopped giving frames; the message names it.
    `stats`: from Cameras.stop(), the counts of every camera until then."""

    stats: dict[str, dict[str, float | int]] = {}


@dataclass(frozen=True)
class Format:
    width: int
    height: int
    fps: float


@dataclass(frozen=True)
class RawFrame:
    """One frame as a back-end gives it: `number` is the camera's own frame number where it
    has one (ZMQ: the publisher's; synthetic: its counter), else None."""

    jpeg: bytes
    capture_ns: int
    number: int | None = None


class Source(Protocol):
    """One camera. open() returns its format; read() the next frame (CameraError: dead)."""

    text: str
    # The JPEGs hold red and blue the other way round (LeRobot's ZMQ camera format: its server
    # hands OpenCV RGB pixels as if they were BGR); else they are in the usual order, the
    # colours any JPEG decoder shows.
    swapped_red_blue: bool

    def open(self) -> Format: ...

    def read(self) -> RawFrame: ...

    def close(self) -> None: ...


def _size(text: str) -> tuple[int, int]:
    width, _, height = text.partition("x")
    if not (width.isdigit() and height.isdigit()) or not (16 <= int(width) <= 8192 and 16 <= int(height) <= 8192):
        raise ValueError(f"size {text!r}: give WIDTHxHEIGHT, e.g. 640x480")
    return int(width), int(height)


def _options(query: str, allowed: set[str], text: str) -> dict[str, str]:
    options = {key: values[-1] for key, values in parse_qs(query, strict_parsing=bool(query)).items()}
    unknown = set(options) - allowed
    if unknown:
        raise ValueError(f"camera {text!r}: unknown option {', '.join(sorted(unknown))} (known: {', '.join(sorted(allowed))})")
    return options


def parse_source(text: str) -> Source:
    """The source a string names (ValueError, saying what is wrong, for one that names none)."""
    scheme, colon, rest = text.partition(":")
    if not colon:
        raise ValueError(f"camera {text!r}: give synthetic:FPS, zmq://HOST:PORT/NAME or v4l2:/dev/videoN")
    path, _, query = rest.partition("?")
    if scheme == "synthetic":
        options = _options(query, {"size"}, text)
        try:
            fps = float(path)
        except ValueError:
            fps = 0.0
        if not 0 < fps <= 1000:
            raise ValueError(f"camera {text!r}: synthetic:FPS takes a rate above 0 and at most 1000")
        return SyntheticSource(text, fps, _size(options.get("size", "640x480")))
    if scheme == "zmq":
        parts = urlsplit(text)
        name = parts.path.strip("/")
        if not parts.hostname or not parts.port or not name:
            raise ValueError(f"camera {text!r}: give zmq://HOST:PORT/NAME, e.g. zmq://127.0.0.1:5560/front")
        return ZmqSource(text, parts.hostname, parts.port, name)
    if scheme == "v4l2":
        options = _options(query, {"size", "fps"}, text)
        size = _size(options["size"]) if "size" in options else None
        fps = float(options["fps"]) if "fps" in options else None
        if not path:
            raise ValueError(f"camera {text!r}: give v4l2:/dev/videoN")
        return V4l2Source(text, path, size, fps)
    raise ValueError(f"camera {text!r}: unknown kind {scheme!r} (synthetic, zmq, v4l2)")


def _encode(image: np.ndarray) -> bytes:
    import cv2

    ok, encoded = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 80])
    if not ok:
        raise CameraError("cannot encode the frame as JPEG")
    return encoded.tobytes()


# The synthetic frame's counter is also drawn as bits, one bar each (white: 1), most significant
# first, across the top eighth of the image, so a test reads it back from the decoded image.
COUNTER_BITS = 16


def counter_image(number: int, width: int, height: int) -> np.ndarray:
    import cv2

    image = np.full((height, width, 3), 64, np.uint8)
    bar = width // COUNTER_BITS
    for bit in range(COUNTER_BITS):
        if number >> (COUNTER_BITS - 1 - bit) & 1:
            image[: height // 8, bit * bar : (bit + 1) * bar] = 255
    cv2.putText(image, str(number), (width // 10, height * 2 // 3), cv2.FONT_HERSHEY_SIMPLEX, height / 120,
                (0, 255, 255), max(1, height // 80))
    return image


def read_counter(image: np.ndarray) -> int:
    """The counter a decoded synthetic frame carries."""
    height, width = image.shape[:2]
    bar = width // COUNTER_BITS
    rows = image[: height // 8].mean(axis=(0, 2) if image.ndim == 3 else 0)
    bits = [rows[bit * bar + bar // 4 : (bit + 1) * bar - bar // 4].mean() > 160 for bit in range(COUNTER_BITS)]
    return sum(1 << (COUNTER_BITS - 1 - bit) for bit, on in enumerate(bits) if on)


class SyntheticSource:
    """Frames made here at a steady rate on the monotonic clock, each showing its number; its
    capture instant is the tick the frame belongs to."""

    swapped_red_blue = False

    def __init__(self, text: str, fps: float, size: tuple[int, int] = DEFAULT_SIZE, clock: Any = time.monotonic_ns,
                 sleep: Any = time.sleep) -> None:
        self.text, self.fps, self.size = text, fps, size
        self._clock, self._sleep = clock, sleep
        self._number = 0
        self._start_ns = 0

    def open(self) -> Format:
        return Format(self.size[0], self.size[1], self.fps)

    def read(self) -> RawFrame:
        if self._number == 0:
            self._start_ns = self._clock()
        tick_ns = self._start_ns + round(self._number * 1e9 / self.fps)
        wait = (tick_ns - self._clock()) / 1e9
        if wait > 0:
            self._sleep(wait)
        frame = RawFrame(_encode(counter_image(self._number, *self.size)), tick_ns, self._number)
        self._number += 1
        return frame

    def close(self) -> None:
        pass


def wall_to_monotonic_ns(wall_s: float) -> int:
    """A wall-clock instant (seconds) on the monotonic clock, by the two clocks' offset now."""
    return round(wall_s * 1e9) - (time.time_ns() - time.monotonic_ns())


class ZmqSource:
    """A camera in LeRobot's ZMQ format: a PUB socket sending JSON {"timestamps": {name: wall s},
    "images": {name: base64 JPEG}}. movrek-sim adds {"frames": {name: n}, "monotonic": {name: s}}:
    its frame number and capture instant on the host's monotonic clock, used when present (else
    the wall-clock stamp, converted; else the receipt). The JPEG is kept as sent, red and blue
    swapped as the format has them."""

    swapped_red_blue = True

    def __init__(self, text: str, host: str, port: int, name: str, dead_after_s: float = DEAD_AFTER_S) -> None:
        self.text, self.host, self.port, self.name = text, host, port, name
        self.dead_after_s = dead_after_s
        self._context: Any = None
        self._socket: Any = None
        self._pending: RawFrame | None = None  # the first frame, read by open() to learn the size

    def open(self) -> Format:
        import zmq

        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.SUB)
        self._socket.setsockopt(zmq.SUBSCRIBE, b"")
        self._socket.setsockopt(zmq.RCVHWM, 4)
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.setsockopt(zmq.RCVTIMEO, round(self.dead_after_s * 1000))
        self._socket.connect(f"tcp://{self.host}:{self.port}")
        first = self.read()
        self._pending = first
        import cv2

        image = cv2.imdecode(np.frombuffer(first.jpeg, np.uint8), cv2.IMREAD_UNCHANGED)
        if image is None:
            raise CameraError(f"camera {self.text}: its first frame is not a JPEG")
        return Format(image.shape[1], image.shape[0], 0.0)

    def read(self) -> RawFrame:
        import zmq

        pending, self._pending = self._pending, None
        if pending is not None:
            return pending
        try:
            message = self._socket.recv()
        except zmq.Again:
            raise CameraError(f"camera {self.text}: no frame for {self.dead_after_s:g} s") from None
        received_ns = time.monotonic_ns()
        return self.frame_of(message, received_ns)

    def frame_of(self, message: bytes, received_ns: int) -> RawFrame:
        try:
            fields = json.loads(message)
            jpeg = base64.b64decode(fields["images"][self.name])
        except (ValueError, KeyError, TypeError) as error:
            raise CameraError(f"camera {self.text}: a message without an image named {self.name!r} ({error})") from None
        monotonic = (fields.get("monotonic") or {}).get(self.name)
        wall = (fields.get("timestamps") or {}).get(self.name)
        if monotonic is not None:
            capture_ns = round(float(monotonic) * 1e9)
        elif wall is not None:
            capture_ns = wall_to_monotonic_ns(float(wall))
        else:
            capture_ns = received_ns
        number = (fields.get("frames") or {}).get(self.name)
        return RawFrame(jpeg, capture_ns, None if number is None else int(number))

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._context.term()
            self._socket = None


def v4l2_capture(path: str) -> Any:
    """OpenCV's V4L2 capture of `path`, its own warnings held back meanwhile: a device that cannot be
    opened is said once, by the CameraError, as one line of the command that asked for it."""
    import cv2

    logging = cv2.utils.logging
    level = logging.getLogLevel()
    logging.setLogLevel(logging.LOG_LEVEL_ERROR)
    try:
        return cv2.VideoCapture(path, cv2.CAP_V4L2)
    finally:
        logging.setLogLevel(level)


class V4l2Source:
    """A V4L2 camera through OpenCV's V4L2 back-end. It asks for MJPG and, where the camera gives
    it, keeps each JPEG as the camera sent it (CAP_PROP_CONVERT_RGB off: no decode); a camera
    without MJPG gives pixels, encoded once here. The capture instant is the driver's buffer
    time (CAP_PROP_POS_MSEC; V4L2 fills it from CLOCK_MONOTONIC for UVC cameras) where it is
    plausible, else the instant grab() returned. A V4L2 camera has no frame numbers: a gap of
    more than one and a half periods between capture instants counts its frames as dropped.
    Either way its JPEGs are in the usual order (OpenCV's pixels are BGR, as its encoder takes them)."""

    swapped_red_blue = False

    def __init__(self, text: str, path: str, size: tuple[int, int] | None = None, fps: float | None = None,
                 capture: Any = None, dead_after_s: float = DEAD_AFTER_S) -> None:
        self.text, self.path, self.size, self.fps = text, path, size, fps
        self.dead_after_s = dead_after_s
        self._make_capture = capture
        self._capture: Any = None
        self._mjpg = False

    def open(self) -> Format:
        import cv2

        capture = self._make_capture() if self._make_capture else v4l2_capture(self.path)
        if not capture.isOpened():
            raise CameraError(f"camera {self.text}: cannot open {self.path}")
        self._capture = capture
        capture.set(cv2.CAP_PROP_FOURCC, cv2.VideoWriter.fourcc(*"MJPG"))
        if self.size:
            capture.set(cv2.CAP_PROP_FRAME_WIDTH, self.size[0])
            capture.set(cv2.CAP_PROP_FRAME_HEIGHT, self.size[1])
        if self.fps:
            capture.set(cv2.CAP_PROP_FPS, self.fps)
        fourcc = int(capture.get(cv2.CAP_PROP_FOURCC))
        self._mjpg = fourcc.to_bytes(4, "little") == b"MJPG"
        if self._mjpg:
            capture.set(cv2.CAP_PROP_CONVERT_RGB, 0)
        width, height = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)), int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
        if self.size and (width, height) != self.size:
            raise CameraError(f"camera {self.text}: asked for {self.size[0]}x{self.size[1]}, it gives {width}x{height}")
        return Format(width, height, float(capture.get(cv2.CAP_PROP_FPS)))

    def read(self) -> RawFrame:
        import cv2

        deadline = time.monotonic() + self.dead_after_s
        while True:
            if self._capture.grab():
                grabbed_ns = time.monotonic_ns()
                ok, data = self._capture.retrieve()
                if ok and data is not None:
                    break
            if time.monotonic() > deadline:
                raise CameraError(f"camera {self.text}: no frame for {self.dead_after_s:g} s")
            time.sleep(0.005)
        buffer_ns = round(float(self._capture.get(cv2.CAP_PROP_POS_MSEC)) * 1e6)
        capture_ns = buffer_ns if 0 <= grabbed_ns - buffer_ns < 1_000_000_000 else grabbed_ns
        jpeg = data.tobytes() if self._mjpg else _encode(data)
        return RawFrame(jpeg, capture_ns)

    def close(self) -> None:
        if self._capture is not None:
            self._capture.release()
            self._capture = None
