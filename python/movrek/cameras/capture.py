"""The capture process: `python -m movrek.cameras.capture --status-fd N NAME=SOURCE ...` opens
each camera, reads it on a thread of its own and writes every new frame to its standard output,
a record each (HEADER, then the JPEG), until its standard input ends or SIGTERM comes.

It runs beside the program that drives the arm, so that program's interpreter never captures,
decodes or copies a frame: the frames go from this process straight to their reader (the
recording writer, the live view's server). On the status descriptor it writes one JSON line per
event: each camera opened ({"event": "open", ...}), all open ({"event": "ready"}), a camera that
died ({"event": "error", "camera", "message"}; also one line on standard error), and at the end
each camera's counts ({"event": "stats", ...})."""

from __future__ import annotations

import json
import os
import signal
import sys
import threading
import time
from collections import deque

from .frames import FRAME, HEADER, QUEUE_FRAMES, FrameCounter
from .sources import CameraError, Format, Source, parse_source

class Capture:
    """The cameras of one capture process and the thread that hands their frames over."""

    def __init__(self, names: list[str], sources: list[Source], formats: list[Format], output: int,
                 status: int) -> None:
        self.names, self.sources, self.formats = names, sources, formats
        self.counters = [FrameCounter(fmt.fps) for fmt in formats]
        self.output, self.status = output, status
        self.errors: dict[str, str] = {}
        self._queue: deque[tuple[int, int, int, bytes]] = deque()
        self._ready = threading.Condition()
        self._stopping = threading.Event()
        self._threads = [threading.Thread(target=self._read, args=(i,), daemon=True) for i in range(len(sources))]
        self._writer = threading.Thread(target=self._write, daemon=True)

    def say(self, **event: object) -> None:
        os.write(self.status, (json.dumps(event) + "\n").encode())

    def start(self) -> None:
        self._writer.start()
        for thread in self._threads:
            thread.start()

    def _read(self, camera: int) -> None:
        counter = self.counters[camera]
        while not self._stopping.is_set():
            try:
                frame = self.sources[camera].read()
            except CameraError as error:
                if not self._stopping.is_set():
                    self.errors[self.names[camera]] = str(error)
                    self.say(event="error", camera=self.names[camera], message=str(error))
                    print(f"movrek cameras: {error}", file=sys.stderr, flush=True)
                return
            seq = counter.accept(frame)
            if seq is None:
                continue
            with self._ready:
                if len(self._queue) >= QUEUE_FRAMES:
                    self.counters[self._queue.popleft()[0]].dropped += 1
                self._queue.append((camera, seq, frame.capture_ns, frame.jpeg))
                self._ready.notify()

    def _write(self) -> None:
        while True:
            with self._ready:
                while not self._queue and not (self._stopping.is_set() and not self._any_reading()):
                    self._ready.wait(0.1)
                if not self._queue:
                    return
                camera, seq, capture_ns, jpeg = self._queue.popleft()
            fmt = self.formats[camera]
            record = HEADER.pack(FRAME, camera, fmt.width, fmt.height, len(jpeg), capture_ns, seq) + jpeg
            try:
                _write_all(self.output, record)
            except BrokenPipeError:
                return  # the reader is gone: nothing more to hand over
            self.counters[camera].handed_over(capture_ns, time.monotonic_ns())

    def _any_reading(self) -> bool:
        return any(thread.is_alive() for thread in self._threads)

    def stop(self) -> None:
        self._stopping.set()
        for thread in self._threads:
            thread.join(timeout=5)
        with self._ready:
            self._ready.notify()
        self._writer.join(timeout=10)
        for name, source, counter in zip(self.names, self.sources, self.counters):
            source.close()
            self.say(event="stats", camera=name, source=source.text, **counter.stats())


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


class _Stopped(Exception):
    pass


def _stop(signal_number: int, frame: object) -> None:
    raise _Stopped  # ends the wait for the end of standard input


def main(argv: list[str]) -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the program's to handle
    status = int(argv[argv.index("--status-fd") + 1])
    assignments = [arg for arg in argv if "=" in arg]
    names, sources, formats = [], [], []
    for text in assignments:
        name, _, source_string = text.partition("=")
        try:
            source = parse_source(source_string)
            fmt = source.open()
        except (CameraError, ValueError, OSError) as error:
            message = str(error) if str(error).startswith("camera") else f"camera {source_string}: {error}"
            os.write(status, (json.dumps({"event": "error", "camera": name, "message": message}) + "\n").encode())
            for opened in sources:
                opened.close()
            return 1
        names.append(name)
        sources.append(source)
        formats.append(fmt)
        os.write(status, (json.dumps({"event": "open", "camera": name, "source": source_string, "width": fmt.width,
                                      "height": fmt.height, "fps": fmt.fps}) + "\n").encode())
    capture = Capture(names, sources, formats, sys.stdout.fileno(), status)
    signal.signal(signal.SIGTERM, _stop)
    capture.say(event="ready")
    capture.start()
    try:
        while os.read(0, 4096):
            pass
    except (OSError, _Stopped):
        pass
    capture.stop()
    return 1 if capture.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
