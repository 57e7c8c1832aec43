"""A camera publisher the test plays: a ZeroMQ PUB socket on a free loopback port, for messages in
LeRobot's ZMQ camera format that the test writes; shared by the module's and the bridge's tests."""

import pytest
import zmq


@pytest.fixture
def publisher():
    """(socket, port); closed after the test."""
    context = zmq.Context()
    socket = context.socket(zmq.PUB)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    yield socket, port
    socket.close(linger=0)
    context.term()
