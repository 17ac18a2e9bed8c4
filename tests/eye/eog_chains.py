"""The EOG filter chains that gaze_finder and gesture each keep module-wide, and the fixture
that puts them back at their initial state around a test; imported by the eye tests under a
name no other test folder uses."""
import importlib

import pytest

CHAINS = ("base_filter_eog", "eogl_filter", "eogr_filter")
OWNERS = ("zyvratoolkit.STATE.algorithms.gaze_finder", "zyvratoolkit.STATE.algorithms.gesture")


def reset_chains():
    for name in OWNERS:
        module = importlib.import_module(name)
        for c in CHAINS:
            getattr(module, c).initialize_filter_params()


@pytest.fixture
def fresh_chains():
    """The module-wide chains of gaze_finder and gesture at their initial state around the
    test."""
    reset_chains()
    yield
    reset_chains()
