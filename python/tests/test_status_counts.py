"""What counts as missing among the ArmStatus records a reader of the stream saw."""

import numpy as np
import pytest

from movrek.telemetry import StatusCounts

MS = 1_000_000


def statuses(*rows: tuple[int, int, int]) -> np.ndarray:
    """(number, host time in ms, seq) rows, the fields StatusCounts reads."""
    made = np.zeros(len(rows), [("number", "<u8"), ("host_time_ns", "<i8"), ("seq", "<u4")])
    for index, (number, time_ms, seq) in enumerate(rows):
        made[index] = (number, time_ms * MS, seq)
    return made


@pytest.mark.parametrize(
    "batches, received, missing, lost, outages",
    [
        ([[(1, 0, 7), (2, 1, 8), (3, 2, 9)]], 3, 0, 0, 0),
        # the wire lost seq 9 and 10, across two reads
        ([[(1, 0, 7), (2, 1, 8)], [(3, 4, 11)]], 3, 2, 0, 0),
        # the reader lost records 2 and 3 (the ring passed it): not the wire's
        ([[(1, 0, 7), (4, 3, 10)]], 2, 0, 2, 0),
        # more than a second between two: the link was down, its statuses are not missing
        ([[(1, 0, 7)], [(2, 1500, 1507), (3, 1501, 1509)]], 3, 1, 0, 1),
        # a second exactly is an outage already (the link is up while records come less than a second apart)
        ([[(1, 0, 7), (2, 1000, 1007)]], 2, 0, 0, 1),
        ([[(1, 0, 7), (2, 999, 1006)]], 2, 998, 0, 0),
        # the firmware restarted: seq goes back
        ([[(1, 0, 700), (2, 1, 3), (3, 2, 4)]], 3, 0, 0, 0),
    ],
    ids=["none", "wire", "reader", "outage", "one second", "just under a second", "restart"],
)
def test_missing_counts_only_what_the_wire_lost(batches, received, missing, lost, outages):
    counts = StatusCounts()
    for batch in batches:
        counts.add(statuses(*batch))
    counts.add(statuses())  # an empty read changes nothing
    assert (counts.received, counts.missing, counts.lost, counts.link_outages) == (received, missing, lost, outages)
    assert (counts.first_seq, counts.last_seq) == (batches[0][0][2], batches[-1][-1][2])
