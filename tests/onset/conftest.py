"""Fixtures of the onset tests: the module, and an analyser built on the scripted stand-ins of
onset_helpers."""
import numpy as np
import pytest

from onset_helpers import scripted_classes


@pytest.fixture(scope="session")
def sk(staging):
    """The module, loaded after the staging module has loaded on its stand-in resources."""
    from zyvratoolkit.STATE.algorithms import sleep_kova
    return sleep_kova


@pytest.fixture
def scripted(sk, monkeypatch):
    """A SleepKOVA built on scripted models and staging; returns (analyser, built)."""
    built = {}
    for name, cls in scripted_classes(built).items():
        monkeypatch.setattr(sk, name, cls)
    return sk.SleepKOVA(), built


@pytest.fixture
def eeg_epoch():
    return np.random.default_rng(3).standard_normal((6, 3750))
