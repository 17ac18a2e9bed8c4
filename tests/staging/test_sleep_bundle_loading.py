"""Loading the staging module, each case in a fresh interpreter: the stage network and then
the cleaner's reference are decrypted once per process, while the module loads, into
temporary files that serve every instance and are gone once the process has exited; a wrong
key or a missing resource fails the import with its own error, and a later import can
succeed."""
import json
import os

import numpy as np
import pytest

from fixtures.child import run_python
from fixtures.model_resources import ModelResources, installed
from fixtures.staging import NETWORK, REFERENCE, SUBDIRECTORY, load_resources

PRELUDE = """
import importlib, json, os, sys, tempfile
import numpy as np
MODULE = "zyvratoolkit.STATE.algorithms.sleep_bundle"
def temporary_files():
    return sorted(os.listdir(tempfile.gettempdir()))
"""


@pytest.fixture(scope="module")
def resources(tmp_path_factory):
    return load_resources(tmp_path_factory.mktemp("loading"), seed=23)


@pytest.fixture
def child_env(tmp_path, monkeypatch, resources):
    tmp = tmp_path / "childtmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setenv("ZYVRA_MODEL_KEY", resources.resources.key.decode())
    return tmp


def test_two_decryptions_at_load_none_later_and_gone_after_exit(resources, child_env):
    code = PRELUDE + """
before = temporary_files()
sb = importlib.import_module(MODULE)
paths = list(sb.enc_loader.tmp_paths)
after_load = temporary_files()
importlib.import_module(MODULE)
a = sb.SleepBundle(None)
b = sb.SleepBundle(None)
print(json.dumps({"before": before, "paths": paths, "after_load": after_load,
                  "after_use": temporary_files(), "again": list(sb.enc_loader.tmp_paths),
                  "network": open(paths[0], "rb").read() == open(sys.argv[1], "rb").read(),
                  "reference": np.array_equal(np.load(paths[1]), np.load(sys.argv[2])),
                  "instances": np.array_equal(a.reference_data, np.load(sys.argv[2]))
                  and np.array_equal(b.reference_data, np.load(sys.argv[2]))}))
"""
    network = child_env.parent / "plain.tflite"
    network.write_bytes(resources.network_bytes)
    reference = child_env.parent / "plain.npy"
    np.save(reference, resources.reference)
    with installed(resources.resources):
        out = json.loads(run_python(code, str(network), str(reference)).stdout)
    assert out["before"] == []
    paths = out["paths"]
    assert len(paths) == 2 and paths[0].endswith(".tflite") and paths[1].endswith(".npy")
    assert sorted(os.path.basename(p) for p in paths) == out["after_load"]
    assert out["after_use"] == out["after_load"] and out["again"] == paths
    assert out["network"] and out["reference"] and out["instances"]
    assert os.listdir(child_env) == []  # removed at interpreter exit


def test_a_wrong_key_fails_the_import_and_a_later_one_succeeds(resources, child_env,
                                                               monkeypatch):
    from cryptography.fernet import Fernet
    monkeypatch.setenv("ZYVRA_MODEL_KEY", Fernet.generate_key().decode())
    code = PRELUDE + """
from cryptography.fernet import InvalidToken
from zyvratoolkit.utils import model_store
try:
    importlib.import_module(MODULE)
except InvalidToken:
    failed = True
else:
    failed = False
model_store.key = sys.argv[1].encode()
sb = importlib.import_module(MODULE)
print(json.dumps({"failed": failed, "paths": len(sb.enc_loader.tmp_paths),
                  "class": sb.SleepBundle.__name__}))
"""
    with installed(resources.resources):
        out = json.loads(run_python(code, resources.resources.key.decode()).stdout)
    assert out == {"failed": True, "paths": 2, "class": "SleepBundle"}
    assert os.listdir(child_env) == []


def test_a_missing_reference_is_a_file_not_found_error(resources, child_env, tmp_path):
    only_network = ModelResources(tmp_path / "partial" / "model_files", key=resources.resources.key)
    only_network.add(NETWORK, resources.network_bytes, SUBDIRECTORY)
    code = PRELUDE + """
try:
    importlib.import_module(MODULE)
except Exception as e:
    print(json.dumps({"type": type(e).__name__, "message": str(e),
                      "loaded": MODULE in sys.modules}))
"""
    with installed(only_network):
        out = json.loads(run_python(code).stdout)
    assert out["type"] == "FileNotFoundError" and not out["loaded"]
    assert REFERENCE.rsplit(".", 1)[0] in out["message"]
    assert os.listdir(child_env) == []
