"""The arm's clock on the host's, on synthetic statuses: a firmware clock running fast or slow
against the host's, each status arriving after a floor plus a random delay (and a few long
ones), and the mapping compared with the truth (the stamp's instant on the host plus the floor)."""

import numpy as np
import pytest

from movrek.clock import ArmClock, fit_clock

FLOOR_NS = 150_000


def statuses(seconds, drift_ppm, rate_hz=500, seed=1, start_us=3_000_000, host_start_ns=7_000_000_000_000):
    """timestamp_us, host arrival (ns), and the truth: where each stamp is on the host clock plus
    the floor."""
    rng = np.random.default_rng(seed)
    firmware = start_us + np.arange(round(seconds * rate_hz), dtype=np.int64) * (1_000_000 // rate_hz)
    truth = host_start_ns + np.round((firmware - start_us) * 1000 / (1 + drift_ppm * 1e-6)).astype(np.int64) + FLOOR_NS
    delay = rng.exponential(300_000, len(firmware))  # a loaded host: 0.3 ms on average
    delay[rng.random(len(firmware)) < 0.01] += 8_000_000  # now and then a long stall
    return firmware, truth + delay.astype(np.int64), truth


@pytest.mark.parametrize("drift_ppm", [100.0, -100.0, 0.0, 30.0])
def test_after_two_seconds_the_mapping_is_within_a_third_of_a_millisecond(drift_ppm):
    firmware, arrival, truth = statuses(2.0, drift_ppm)
    fit = fit_clock(firmware, arrival)
    error_ms = np.abs(fit.to_host_ns(firmware) - truth) / 1e6
    assert error_ms.max() < 0.3
    assert fit.drift_ppm == pytest.approx(drift_ppm, abs=20)


def test_the_kept_mapping_holds_for_ten_minutes_at_100_ppm_fed_in_batches():
    firmware, arrival, truth = statuses(600.0, 100.0, rate_hz=250, seed=3)
    clock = ArmClock()
    worst_ms = 0.0
    for start in range(0, len(firmware), 250):  # a second at a time, as a reader gives them
        clock.add(firmware[start:start + 250], arrival[start:start + 250])
        if start >= 500:  # after the first two seconds: each new batch mapped with what came before it
            batch = slice(start, start + 250)
            worst_ms = max(worst_ms, np.abs(clock.to_host_ns(firmware[batch]) - truth[batch]).max() / 1e6)
    assert worst_ms < 0.3
    assert clock.fit.drift_ppm == pytest.approx(100, abs=2)
    # a naive offset from the first status would be off by 60 ms after ten minutes at 100 ppm
    assert abs((firmware[-1] * 1000 + (arrival[0] - firmware[0] * 1000)) - truth[-1]) > 50e6


def test_an_arm_that_restarted_starts_the_mapping_over():
    firmware, arrival, _ = statuses(3.0, 50.0)
    clock = ArmClock()
    clock.add(firmware, arrival)
    restarted, later, truth = statuses(2.0, -50.0, start_us=1_000, host_start_ns=arrival[-1] + 500_000_000, seed=2)
    clock.add(np.r_[firmware[-10:], restarted], np.r_[arrival[-10:], later])  # the restart inside a batch
    assert np.abs(clock.to_host_ns(restarted) - truth).max() / 1e6 < 0.3


def test_one_bin_gives_an_offset_and_no_drift_and_none_is_an_error():
    fit = fit_clock(np.array([1000, 1002]), np.array([5_000_300, 5_000_200]))
    assert fit.drift == 0 and fit.to_host_ns(1002).item() == 5_000_200
    with pytest.raises(ValueError, match="no statuses"):
        fit_clock(np.array([], np.int64), np.array([], np.int64))
    with pytest.raises(ValueError, match="not known yet"):
        ArmClock().to_host_ns(5)
