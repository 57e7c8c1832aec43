"""A client of Foxglove's WebSocket protocol, as the Foxglove app speaks it, for the live view's
tests: JSON control messages, binary message data."""

from __future__ import annotations

import contextlib
import json
import struct
import time
from typing import Any

from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from websockets.sync.client import connect

SUBPROTOCOL = "foxglove.sdk.v1"
MESSAGE_DATA = 1  # the binary opcode of message data, both ways
FETCH_ASSET_RESPONSE = 4  # the binary opcode of a fetchAsset answer: id, status, error length, error, data


class FoxgloveClient:
    def __init__(self, port: int) -> None:
        self._connection = contextlib.ExitStack()
        self.socket = self._connection.enter_context(
            connect(f"ws://127.0.0.1:{port}", subprotocols=[SUBPROTOCOL], max_size=None))
        self.server_info: dict[str, Any] = {}
        self.channels: dict[str, dict[str, Any]] = {}  # by topic, as advertised
        self.statuses: list[dict[str, Any]] = []
        self._topics: dict[int, str] = {}  # by subscription id
        self._typestore = get_typestore(Stores.EMPTY)

    def wait_for_channels(self, topics: list[str], timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while not set(topics) <= set(self.channels):
            self._take(self.socket.recv(timeout=max(0.0, deadline - time.monotonic())))

    def subscribe(self, topics: list[str]) -> None:
        self.wait_for_channels(topics)
        subscriptions = []
        for topic in topics:
            subscription = len(self._topics) + 1
            self._topics[subscription] = topic
            subscriptions.append({"id": subscription, "channelId": self.channels[topic]["id"]})
        self.socket.send(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))

    def receive(self, timeout: float) -> tuple[str, int, bytes] | None:
        """The next message on a subscribed channel: (topic, log time, payload); None when none came."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                message = self.socket.recv(timeout=left)
            except TimeoutError:
                return None
            if isinstance(message, bytes):
                assert message[0] == MESSAGE_DATA
                subscription, log_time = struct.unpack_from("<IQ", message, 1)
                return self._topics[subscription], log_time, message[13:]
            self._take(message)
        return None

    def decode(self, topic: str, payload: bytes) -> Any:
        """A message of an advertised channel, decoded with the schema the server advertised for it."""
        channel = self.channels[topic]
        if channel["encoding"] == "json":
            return json.loads(payload)
        assert (channel["encoding"], channel["schemaEncoding"]) == ("cdr", "ros2msg")
        if channel["schemaName"] not in self._typestore.types:
            self._typestore.register(get_types_from_msg(channel["schema"], channel["schemaName"]))
        return self._typestore.deserialize_cdr(payload, channel["schemaName"])

    def publish(self, topic: str, payload: bytes) -> None:
        """Advertises a client channel on `topic` (JSON) and sends one message on it."""
        channel_id = 100 + len(self.channels)
        self.socket.send(json.dumps({"op": "advertise", "channels": [
            {"id": channel_id, "topic": topic, "encoding": "json", "schemaName": "movrek.EmergencyStop"}]}))
        self.socket.send(bytes([MESSAGE_DATA]) + struct.pack("<I", channel_id) + payload)

    def fetch_asset(self, uri: str, request_id: int = 1, timeout: float = 10.0) -> tuple[int, bytes]:
        """The server's answer to fetchAsset: (status, data), status 0 with the asset's bytes."""
        self.socket.send(json.dumps({"op": "fetchAsset", "uri": uri, "requestId": request_id}))
        deadline = time.monotonic() + timeout
        while True:
            message = self.socket.recv(timeout=max(0.0, deadline - time.monotonic()))
            if isinstance(message, bytes) and message[0] == FETCH_ASSET_RESPONSE:
                answered, status = struct.unpack_from("<IB", message, 1)
                if answered == request_id:
                    (length,) = struct.unpack_from("<I", message, 6)
                    return status, message[10 + length:] if status == 0 else message[10:10 + length]
            elif isinstance(message, str):
                self._take(message)

    def close(self) -> None:
        self._connection.close()

    def _take(self, text: str | bytes) -> None:
        message = json.loads(text)
        if message["op"] == "serverInfo":
            self.server_info = message
        elif message["op"] == "advertise":
            self.channels.update({channel["topic"]: channel for channel in message["channels"]})
        elif message["op"] == "status":
            self.statuses.append(message)
