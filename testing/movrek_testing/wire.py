"""The firmware's side of the serial link, for tests: frame codec and a pseudo-terminal.

Written from the frame format alone (start byte, length, sequence, CRC-8 header
checksum, command id, payload, CRC-16), independently of the SDK's own code.

Run as a script, it answers requests on an inherited pseudo-terminal master:
    python wire.py MASTER_FD REQUEST_CMD RESPONSE_CMD TAIL_HEX
replies to each REQUEST_CMD frame with RESPONSE_CMD carrying the request's id
followed by the bytes TAIL_HEX. A test uses it while the module blocks in a
request with the interpreter lock held, when no thread of its own can answer.
"""

import os
import select
import struct
import sys
import time
import tty

START = 0xA5
MAX_PAYLOAD = 127


def _reflected_table(poly: int) -> list[int]:
    table = []
    for value in range(256):
        for _ in range(8):
            value = (value >> 1) ^ poly if value & 1 else value >> 1
        table.append(value)
    return table


_CRC8 = _reflected_table(0x8C)
_CRC16 = _reflected_table(0x8408)


def crc8(data: bytes) -> int:
    crc = 0xFF
    for byte in data:
        crc = _CRC8[crc ^ byte]
    return crc


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc = (crc >> 8) ^ _CRC16[(crc ^ byte) & 0xFF]
    return crc


def frame(cmd: int, payload: bytes, seq: int = 0) -> bytes:
    header = struct.pack("<BHB", START, len(payload), seq)
    body = header + bytes([crc8(header)]) + struct.pack("<H", cmd) + payload
    return body + struct.pack("<H", crc16(body))


class FrameReader:
    """Splits a byte stream into (cmd, payload) frames, skipping anything invalid."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, data: bytes) -> list[tuple[int, bytes]]:
        self._buffer += data
        frames = []
        while len(self._buffer) >= 5:
            length = self._buffer[1] | self._buffer[2] << 8
            if self._buffer[0] != START or crc8(self._buffer[:4]) != self._buffer[4] or length > MAX_PAYLOAD:
                del self._buffer[0]
                continue
            if len(self._buffer) < length + 9:
                break
            body = bytes(self._buffer[: length + 7])
            if crc16(body) != struct.unpack_from("<H", self._buffer, length + 7)[0]:
                del self._buffer[0]
                continue
            frames.append((struct.unpack_from("<H", body, 5)[0], body[7:]))
            del self._buffer[: length + 9]
        return frames


class FirmwarePty:
    """A pseudo-terminal whose slave the client opens as its device; the test is the firmware."""

    def __init__(self) -> None:
        self.master, self._slave = os.openpty()
        # Raw, without echo: the bytes written here reach the client unchanged, and
        # holding the slave open keeps the master readable across client reconnects.
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self._reader = FrameReader()

    def close(self) -> None:
        os.close(self.master)
        os.close(self._slave)

    def send(self, cmd: int, payload: bytes) -> None:
        os.write(self.master, frame(cmd, payload))

    def read_frames(self, duration: float) -> list[tuple[int, bytes]]:
        """Every frame the client writes within `duration` seconds."""
        frames = []
        deadline = time.monotonic() + duration
        while (remaining := deadline - time.monotonic()) > 0:
            if select.select([self.master], [], [], remaining)[0]:
                frames += self._reader.feed(os.read(self.master, 4096))
        return frames

    def wait_for(self, cmd: int, timeout: float = 3.0) -> bytes:
        """The payload of the next frame with this command id; fails the test on time-out."""
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            if not select.select([self.master], [], [], remaining)[0]:
                break
            for frame_cmd, payload in self._reader.feed(os.read(self.master, 4096)):
                if frame_cmd == cmd:
                    return payload
        raise AssertionError(f"no frame 0x{cmd:04X} within {timeout} s")


def answer_requests(master: int, request_cmd: int, response_cmd: int, tail: bytes) -> None:
    reader = FrameReader()
    while data := os.read(master, 4096):
        for cmd, payload in reader.feed(data):
            if cmd == request_cmd:
                os.write(master, frame(response_cmd, payload[:4] + tail))


if __name__ == "__main__":
    answer_requests(int(sys.argv[1]), int(sys.argv[2], 0), int(sys.argv[3], 0), bytes.fromhex(sys.argv[4]))
