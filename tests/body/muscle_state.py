"""The fixture that puts emg_events' module-wide muscle state back as loaded around a test;
imported by the body tests under a name no other test folder uses."""
import importlib

import pytest


def reset_muscle_state():
    """The state as loaded, restored in place (the module keeps its own objects)."""
    ee = importlib.import_module("zyvratoolkit.STATE.algorithms.emg_events")
    for c in range(4):
        ee.bandpower_trends[c].clear()
        ee.reference_bps[c] = None
        ee.reference_decays[c] = 3
    ee.reference_scaled_trends[:] = 0.0


@pytest.fixture
def fresh_muscle_state():
    """emg_events' muscle state as loaded around the test."""
    reset_muscle_state()
    yield
    reset_muscle_state()
