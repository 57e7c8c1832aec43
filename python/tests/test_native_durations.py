"""Durations set in seconds on the native types: one tick at least, refused in one wording."""

import math
import re

import pytest

import movrek
from movrek import _native


def link_keeper(period: float):
    return _native.LinkKeeper(True, period)


def set_on(make, field: str):
    def apply(seconds: float):
        target = make()
        setattr(target, field, seconds)
        return getattr(target, field)

    return apply


SETTERS = {
    "runner period": (set_on(movrek.RunnerConfig, "period"), "period", "1e-06"),
    "servo period": (set_on(movrek.ServoConfig, "period"), "period", "1e-06"),
    "servo watchdog": (set_on(movrek.ServoConfig, "watchdog"), "watchdog", "0.001"),
    "link period": (link_keeper, "period", "1e-09"),
}


@pytest.mark.parametrize("setter", SETTERS.values(), ids=SETTERS.keys())
@pytest.mark.parametrize("seconds, shown", [(0.0, "0"), (-1.0, "-1"), (math.nan, "nan"), (math.inf, "inf"), (1e-10, "1e-10")])
def test_a_duration_below_one_tick_is_refused_naming_the_field(setter, seconds, shown):
    apply, name, least = setter
    expected = f"{name} must be a positive number of seconds (at least {least}), not {shown}"
    with pytest.raises(ValueError, match=f"^{re.escape(expected)}$"):
        apply(seconds)


@pytest.mark.parametrize("setter", [SETTERS["runner period"], SETTERS["servo period"], SETTERS["servo watchdog"]])
def test_a_duration_of_whole_ticks_reads_back_as_set(setter):
    apply, _, _ = setter
    assert apply(0.25) == pytest.approx(0.25)
