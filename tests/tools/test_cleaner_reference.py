"""The demo's stand-in for the artefact cleaner's reference (tools/demo.py cleaner_reference)
and the private serving of model resources behind it (tools/model_serving.py): a script
using it reads the stand-in, never writes into the package, and leaves no file behind however
its process ends; a test's resources installed in the package beside it are not disturbed."""
import os
import subprocess
import sys

import numpy as np
import pytest
from cryptography.fernet import InvalidToken

import demo
import model_serving
from fixtures.model_resources import (CLEANER_FAMILY, CLEANER_REFERENCE, ModelResources,
                                      installed, package_model_folder)
from resource_leftovers import left_in, package_files


def child_env(tmp):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TMPDIR": str(tmp)}
    env.pop("ZYVRA_MODEL_KEY", None)  # the stand-in needs no key setting
    return env


@pytest.fixture
def child_tmp(tmp_path):
    d = tmp_path / "child_tmp"
    d.mkdir()
    return d


# Enters the block, waits for the test, then sets up what a Streamer sets up (the cleaner's
# reference is read there) and ends its process inside the block, as a session's stop() does.
SWAP_SCRIPT = """
import os, sys
import numpy as np
from demo import cleaner_reference, stand_in_reference
from zyvratoolkit.RawStream import rawstream

with cleaner_reference() as stand_in:
    print("inside", stand_in, flush=True)
    if sys.stdin.readline().strip() != "go":
        os._exit(3)
    bank = rawstream.GetRawBrainComponents()
    print("stand-in read", np.array_equal(bank.reference_data, stand_in_reference()),
          os.path.exists(stand_in), flush=True)
    os._exit(0)
"""


@pytest.mark.timeout(180)
def test_a_script_under_the_stand_in_and_a_test_installing_resources_do_not_meet(
        tmp_path, child_tmp, monkeypatch):
    from zyvratoolkit.RawStream import rawstream
    from zyvratoolkit.utils import model_store

    before = package_files()
    ours = np.arange(4 * 200, dtype=float).reshape(4, 200)
    res = ModelResources(tmp_path / "tree")
    res.add(CLEANER_REFERENCE, ours, CLEANER_FAMILY)
    monkeypatch.setattr(model_store, "key", res.key)
    child = subprocess.Popen([sys.executable, "-c", SWAP_SCRIPT], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env(child_tmp))
    try:
        inside = child.stdout.readline()
        assert inside.startswith("inside "), inside + child.stderr.read()
        # The script's block is open: the package holds no stand-in, and the test puts its
        # own reference there, under its own key, as the tests' fixtures do.
        assert package_files() == before
        with installed(res):
            assert np.array_equal(rawstream.GetRawBrainComponents().reference_data, ours)
            child.stdin.write("go\n")
            child.stdin.flush()
            out, err = child.communicate(timeout=120)
            # The script read its stand-in, not the test's file, and the stand-in was gone
            # once read; the test's file is untouched and still loads under the test's key.
            assert child.returncode == 0, out + err
            assert out.split() == ["stand-in", "read", "True", "False"], out + err
            assert np.array_equal(rawstream.GetRawBrainComponents().reference_data, ours)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert package_files() == before
    assert left_in(child_tmp) == []


# The README's recipe (only the set-up inside the block) and the whole script inside the
# block, against the simulated headband; stop() ends the process either way.
RECIPE = """
import sys
import zyvratoolkit.RawStream.band_radio
zyvratoolkit.RawStream.band_radio._scan_time = 1  # the simulator advertises at once
from demo import cleaner_reference
from zyvratoolkit.streamer import Streamer

with cleaner_reference():
    streamer = Streamer(sys.argv[1], sys.argv[2])
streamer.start()
print("reference rows", len(streamer.Scheduler.StreamingFLow.GetRawBrainComponents
                            .reference_data), flush=True)
streamer.stop()
"""
WHOLE_SCRIPT_IN_THE_BLOCK = """
import sys
import zyvratoolkit.RawStream.band_radio
zyvratoolkit.RawStream.band_radio._scan_time = 1
from demo import cleaner_reference
from zyvratoolkit.streamer import Streamer

with cleaner_reference():
    streamer = Streamer(sys.argv[1], sys.argv[2])
    streamer.start()
    print("reference rows", len(streamer.Scheduler.StreamingFLow.GetRawBrainComponents
                                .reference_data), flush=True)
    streamer.stop()
"""


@pytest.mark.timeout(240)
@pytest.mark.parametrize("script", [RECIPE, WHOLE_SCRIPT_IN_THE_BLOCK],
                         ids=["recipe", "whole script in the block"])
def test_a_session_under_the_stand_in_leaves_no_file_when_stop_ends_it(
        script, sim_headband, tmp_path, child_tmp):
    before = package_files()
    run = subprocess.run([sys.executable, "-c", script, sim_headband.name,
                          str(tmp_path / "sessions")], capture_output=True, text=True,
                         timeout=200, env=child_env(child_tmp))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "reference rows 4" in run.stdout.splitlines()
    assert "SAVED DATA IN:  " in run.stdout
    assert package_files() == before
    assert left_in(child_tmp) == []


@pytest.fixture
def store():
    from zyvratoolkit.utils import model_store
    return model_store


def bindings(store):
    return store.get_model_path, store.key, store.decrypt_file


@pytest.mark.parametrize("read_once", [False, True])
def test_served_resources_load_from_the_private_folder_under_its_key(
        tmp_path, store, read_once, monkeypatch):
    monkeypatch.setattr(store, "key", None)
    saved = bindings(store)
    res = ModelResources(tmp_path / "private")
    stored = res.add("table.npy", np.array([1.5, 2.5]), "a family/deeper")
    with model_serving.served(res.root, res.key, read_once=read_once) as root:
        assert store.get_model_path("table.npy", "a family/deeper") == str(stored)
        loader = store.EncryptedLoader()
        loaded = np.load(loader.load_encrypted_file("table.npy", subdirectory="a family/deeper"))
        loader.clean_tmp()
        assert loaded.tolist() == [1.5, 2.5]
        # read once: the file and the folders it left empty are gone, the private root too;
        # otherwise everything stays for the next load
        assert stored.exists() is not read_once
        assert os.path.exists(root) is not read_once
        if read_once:
            with pytest.raises(FileNotFoundError):
                loader.load_encrypted_file("table.npy", subdirectory="a family/deeper")
    assert bindings(store) == saved


def test_served_puts_the_package_lookup_back_when_the_block_raises(tmp_path, store):
    saved = bindings(store)
    res = ModelResources(tmp_path / "private")
    with pytest.raises(KeyError):
        with model_serving.served(res.root, res.key, read_once=True):
            assert bindings(store) != saved
            raise KeyError("inside")
    assert bindings(store) == saved


def test_read_once_removes_a_resource_that_failed_to_decrypt(tmp_path, store):
    """The file was read all the same; a wrong key must not leave it behind."""
    res = ModelResources(tmp_path / "private")
    stored = res.add("table.npy", np.zeros(3), "fam", key=ModelResources(tmp_path / "k").key)
    with model_serving.served(res.root, res.key, read_once=True):
        with pytest.raises(InvalidToken):
            store.EncryptedLoader().load_encrypted_file("table.npy", subdirectory="fam")
    assert not stored.exists() and not res.root.exists()


def test_read_once_leaves_files_outside_the_private_folder_alone(tmp_path, store):
    res = ModelResources(tmp_path / "private")
    res.add("kept.npy", np.zeros(2), "fam")
    outside = ModelResources(tmp_path / "outside", key=res.key)
    other = outside.add("other.npy", np.ones(2))
    with model_serving.served(res.root, res.key, read_once=True):
        assert store.decrypt_file(str(other), res.key)[:6] == b"\x93NUMPY"
    assert other.exists() and (res.root / "fam" / "kept.encrypted").exists()


def test_the_stand_in_lives_in_an_owner_only_folder_and_is_gone_after_the_block(store):
    saved = bindings(store)
    package = package_model_folder()
    with demo.cleaner_reference() as stand_in:
        assert package not in stand_in.parents
        assert stand_in.name == "asr_ref_data_P100025005_600_680s.encrypted"
        assert stand_in.stat().st_mode & 0o777 == 0o600
        for folder in (stand_in.parent, stand_in.parent.parent):
            assert folder.stat().st_mode & 0o777 == 0o700
        assert store.get_model_path(CLEANER_REFERENCE, CLEANER_FAMILY) == str(stand_in)
    # never read: still removed when the block ends
    assert not stand_in.parent.parent.exists()
    assert bindings(store) == saved


def test_bench_serving_goes_through_the_shared_helper(tmp_path, store, monkeypatch):
    """The benchmarks' private models are served by the same rule as the demo's stand-in."""
    import pathlib
    import runpy

    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "private_models.py"
    bench_served = runpy.run_path(str(path), run_name="bench_private_models")["served"]
    calls = []
    real = model_serving.served
    monkeypatch.setattr(model_serving, "served",
                        lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    res = ModelResources(tmp_path / "bench")
    stored = res.add("w.npy", np.array([4.0]), "fam")
    with bench_served(res):
        path = store.EncryptedLoader().load_encrypted_file("w.npy", subdirectory="fam")
        assert np.load(path).tolist() == [4.0]
        os.remove(path)
    assert calls == [((res.root, res.key), {})]
    assert stored.exists()  # the benchmarks load their models more than once
