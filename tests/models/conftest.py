"""Stand-in networks for the model wrapper tests: built once per session with TensorFlow (in a
temporary folder), encrypted with a key made on the spot, and installed into the package's
model folder for each test that asks for them."""
from dataclasses import dataclass
from pathlib import Path

import pytest

from fixtures.model_resources import ModelResources, installed, private_tmp  # noqa: F401
from fixtures.focus_next_models import (focus_next, focus_next_family,  # noqa: F401
                                        focus_next_standins)
from standins import FAMILY, build_family_model, build_stage_network

SUBDIRECTORY = "auto_sleep_scoring"


@dataclass
class Standins:
    plain: dict  # class name -> path of the unencrypted .tflite
    params: dict  # class name -> Linear
    resources: ModelResources  # the five wrapper resources, encrypted
    stage_path: Path
    stage: object  # StageNetwork


@pytest.fixture(scope="session")
def standins(tmp_path_factory):
    root = tmp_path_factory.mktemp("standins")
    res = ModelResources(root / "model_files")
    plain, params = {}, {}
    for seed, name in enumerate(FAMILY, start=101):
        data, params[name] = build_family_model(name, seed)
        plain[name] = root / FAMILY[name][0]
        plain[name].write_bytes(data)
        res.add(FAMILY[name][0], plain[name], SUBDIRECTORY)
    data, stage = build_stage_network(seed=7)
    stage_path = root / "sleep_stage_standin.tflite"
    stage_path.write_bytes(data)
    return Standins(plain, params, res, stage_path, stage)


@pytest.fixture
def model_runner():
    from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import model_runner
    return model_runner


@pytest.fixture
def family(standins, model_runner, monkeypatch, private_tmp):
    """The stand-ins in the package's model folder, their key set, the module's loader list
    empty and the system temporary folder private to the test."""
    from zyvratoolkit.utils import model_store

    monkeypatch.setattr(model_store, "key", standins.resources.key)
    monkeypatch.setattr(model_runner.enc_loader, "tmp_paths", [])
    with installed(standins.resources):
        yield standins

