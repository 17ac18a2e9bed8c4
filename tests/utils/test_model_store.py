import collections.abc
import copy
import os
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from cryptography.fernet import Fernet, InvalidToken

from fixtures.model_resources import (
    ModelResources, encrypt, installed, make_key, model_resources, package_model_folder,
    private_tmp, stored_name,
)
from zyvratoolkit.utils import model_store as ms

BASE = os.path.join(os.path.dirname(ms.__file__), "..", "STATE", "algorithms", "model_files")
PKG_PARENT = str(Path(ms.__file__).resolve().parents[2])  # folder holding the package folder


def listing(d):
    return sorted(os.listdir(d))


# ---------------------------------------------------------------- module surface


def test_loader_is_a_plain_class_with_state_in_its_dict():
    L = ms.EncryptedLoader
    assert L.__bases__ == (object,)
    assert {k for k in vars(L) if not k.startswith("__")} == {"load_encrypted_file", "clean_tmp"}
    loader = L()
    assert vars(loader) == {"tmp_paths": []}
    clone = copy.deepcopy(loader)
    assert clone.tmp_paths == [] and clone.tmp_paths is not loader.tmp_paths


@pytest.mark.parametrize(
    "call",
    [lambda L: L.load_encrypted_file("x.npy"), lambda L: L.load_encrypted_file(),
     lambda L: L.load_encrypted_file("x.npy", None, None),
     lambda L: L.load_encrypted_file("x.npy", subdir=None),
     lambda L: L.clean_tmp(1), lambda L: ms.EncryptedLoader(1),
     lambda L: ms.get_encrypted_path(), lambda L: ms.get_encrypted_path("a", "b"),
     lambda L: ms.decrypt_directory("x"), lambda L: ms.decrypt_directory("x", b"k", 1),
     lambda L: ms.decrypt_file("x"), lambda L: ms.list_available_models(folder="x"),
     lambda L: ms.get_model_path()],
)
def test_wrong_arguments_raise_type_error_at_the_call(call):
    with pytest.raises(TypeError):
        call(ms.EncryptedLoader())


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (("eye_model_v0.h5", "eye_stage"), {}, os.path.join(BASE, "eye_stage", "eye_model_v0.encrypted")),
        (("x.npy",), {}, os.path.join(BASE, "x.encrypted")),
        (("x.npy", None), {}, os.path.join(BASE, "x.encrypted")),
        (("x.npy", ""), {}, os.path.join(BASE, "x.encrypted")),
        (("x.npy", 0), {}, os.path.join(BASE, "x.encrypted")),
        (("lstm_model_v0.h5",), {"subdirectory": "focus/focus v1.4"},
         os.path.join(BASE, "focus", "focus v1.4", "lstm_model_v0.encrypted")),
        (("sleep_stage_kova_model_3.7.0.tflite",), {"subdirectory": "auto_sleep_scoring"},
         os.path.join(BASE, "auto_sleep_scoring", "sleep_stage_kova_model_3.7.0.encrypted")),
        (("gaze_sqc_model.tflite", "utils/gaze_sqc_model"), {},
         os.path.join(BASE, "utils", "gaze_sqc_model", "gaze_sqc_model.encrypted")),
        ((), {"model_name": "m.h5", "subdirectory": "/abs/place"}, "/abs/place/m.encrypted"),
        (("/elsewhere/m.h5", "sub"), {}, "/elsewhere/m.encrypted"),
        ((Path("p.npy"), Path("sub")), {}, os.path.join(BASE, "sub", "p.encrypted")),
    ],
)
def test_get_model_path(args, kwargs, expected):
    got = ms.get_model_path(*args, **kwargs)
    assert type(got) is str and got == expected
    if not expected.startswith("/abs") and not expected.startswith("/elsewhere"):
        assert os.sep + ".." + os.sep in got  # the ".." is not normalised away


@pytest.mark.parametrize("args", [(5,), ("x.npy", b"sub"), (b"x.npy",), (None, "sub")])
def test_get_model_path_type_errors(args):
    with pytest.raises(TypeError):
        ms.get_model_path(*args)


@pytest.mark.parametrize(
    "path,expected",
    [
        ("a/b.c.d", "a/b.c.encrypted"), ("a//b/", "a/b.encrypted"),
        ("eye_model_v0.h5", "eye_model_v0.encrypted"),
        ("sleep_stage_kova_model_3.7.0.tflite", "sleep_stage_kova_model_3.7.0.encrypted"),
        ("model", "model.encrypted"), (".hidden", ".hidden.encrypted"),
        ("model.", "model..encrypted"), ("./x/./y.npy", "x/y.encrypted"),
        ("../a.h5", "../a.encrypted"), ("/r/a.b/c", "/r/a.b/c.encrypted"),
        (Path("q/w.e"), "q/w.encrypted"), ("é/ü.npy", "é/ü.encrypted"),
        ("a/..", "a/...encrypted"),  # ".." stays a component; it has no suffix
    ],
)
def test_get_encrypted_path(path, expected):
    got = ms.get_encrypted_path(path)
    assert type(got) is str and got == expected
    assert got == str(Path(path).with_suffix(".encrypted"))  # pathlib is the reference


@pytest.mark.parametrize("path,exc", [("", ValueError), (".", ValueError), ("/", ValueError),
                                      ("./", ValueError), (None, TypeError), (b"a.b", TypeError)])
def test_get_encrypted_path_errors(path, exc):
    with pytest.raises(exc):
        ms.get_encrypted_path(path)


# ---------------------------------------------------------------- loading

CONTENTS = {
    "bytes": b"tflite\x00model\xff" * 100,
    "every byte": bytes(range(256)) * 3,
    "empty": b"",
    "array": np.arange(24, dtype=np.float64).reshape(4, 6) / 7,
}


@pytest.mark.parametrize("kind", list(CONTENTS))
def test_load_decrypts_to_the_exact_bytes_in_an_owner_only_file(kind, model_resources, private_tmp):
    content = CONTENTS[kind]
    name = "ref.npy" if kind == "array" else "net.tflite"
    model_resources.add(name, content, "family/sub")
    loader = ms.EncryptedLoader()
    path = loader.load_encrypted_file(name, subdirectory=model_resources.folder("family/sub"))
    assert type(path) is str and os.path.isabs(path)
    assert os.path.dirname(path) == str(private_tmp)
    assert path.endswith(Path(name).suffix)
    assert loader.tmp_paths == [path]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    if kind == "array":
        np.testing.assert_array_equal(np.load(path), content)
    else:
        assert Path(path).read_bytes() == content
    # the file is closed: nothing of this process holds it open
    fds = os.listdir("/proc/self/fd") if os.path.isdir("/proc/self/fd") else []
    assert all(os.path.realpath(f"/proc/self/fd/{fd}") != path for fd in fds)


@pytest.mark.parametrize(
    "model_name,stored,suffix",
    [("model", "model.encrypted", ".model"), ("archive.tar.gz", "archive.tar.encrypted", ".gz"),
     ("sleep_stage_kova_model_3.7.0.tflite", "sleep_stage_kova_model_3.7.0.encrypted", ".tflite"),
     ("x.tflite", "x.encrypted", ".tflite")],
)
def test_stored_name_and_temporary_suffix(model_name, stored, suffix, model_resources, private_tmp):
    f = model_resources.add(model_name, b"payload " + model_name.encode())
    assert f.name == stored == stored_name(model_name)
    path = ms.EncryptedLoader().load_encrypted_file(model_name, model_resources.folder())
    assert path.endswith(suffix) and not path.endswith("." + suffix)
    assert Path(path).read_bytes() == b"payload " + model_name.encode()


def test_loading_from_the_package_model_folder(tmp_path, monkeypatch, private_tmp):
    res = ModelResources(tmp_path / "tree")
    res.add("top_level_resource.npy", np.array([1.5, 2.5]))
    res.add("asr_ref_data_P100025005_600_680s.npy", np.eye(3), "auto_sleep_scoring")
    monkeypatch.setattr(ms, "key", res.key)
    loader = ms.EncryptedLoader()
    with installed(res):
        top = loader.load_encrypted_file("top_level_resource.npy", subdirectory=None)
        family = loader.load_encrypted_file("asr_ref_data_P100025005_600_680s.npy",
                                            subdirectory="auto_sleep_scoring")
    np.testing.assert_array_equal(np.load(top), [1.5, 2.5])
    np.testing.assert_array_equal(np.load(family), np.eye(3))
    assert not (package_model_folder() / "top_level_resource.encrypted").exists()
    assert loader.tmp_paths == [top, family]


def test_two_loads_make_two_files(model_resources, private_tmp):
    model_resources.add("m.h5", b"weights")
    loader = ms.EncryptedLoader()
    a = loader.load_encrypted_file("m.h5", subdirectory=model_resources.folder())
    b = loader.load_encrypted_file(model_name="m.h5", subdirectory=model_resources.folder())
    assert a != b and loader.tmp_paths == [a, b]
    assert Path(a).read_bytes() == Path(b).read_bytes() == b"weights"


def test_temporary_files_are_named_as_mkstemp_names_them(model_resources, private_tmp):
    model_resources.add("m.h5", b"weights")
    loader = ms.EncryptedLoader()
    paths = [loader.load_encrypted_file("m.h5", model_resources.folder()) for _ in range(20)]
    assert all(re.fullmatch(r"tmp[a-z0-9_]{8}\.h5", os.path.basename(p)) for p in paths)
    assert len(set(paths)) == 20
    loader.clean_tmp()


def test_temporary_file_is_owner_only_whatever_the_umask(model_resources, private_tmp):
    model_resources.add("m.npy", b"secret weights")
    old = os.umask(0)
    try:
        path = ms.EncryptedLoader().load_encrypted_file("m.npy", model_resources.folder())
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_missing_temporary_folder_is_file_not_found(model_resources, tmp_path, monkeypatch):
    model_resources.add("m.npy", b"A")
    gone = tmp_path / "gone"
    monkeypatch.setattr(tempfile, "tempdir", str(gone))
    loader = ms.EncryptedLoader()
    with pytest.raises(FileNotFoundError) as info:
        loader.load_encrypted_file("m.npy", model_resources.folder())
    assert os.path.dirname(info.value.filename) == str(gone)
    assert info.value.filename.endswith(".npy")
    assert loader.tmp_paths == []
    assert not [e for e in ms._made_files if e[0].startswith(str(gone))]


def test_key_is_read_anew_on_every_load(model_resources, private_tmp, monkeypatch):
    other = make_key()
    model_resources.add("a.npy", b"first")
    model_resources.add("b.npy", b"second", key=other)
    loader = ms.EncryptedLoader()
    assert Path(loader.load_encrypted_file("a.npy", model_resources.folder())).read_bytes() == b"first"
    monkeypatch.setattr(ms, "key", other)
    assert Path(loader.load_encrypted_file("b.npy", model_resources.folder())).read_bytes() == b"second"
    with pytest.raises(InvalidToken):
        loader.load_encrypted_file("a.npy", model_resources.folder())


@pytest.mark.parametrize("at_time", [0, 946684800, time.time() + 20 * 365 * 86400])
def test_token_age_is_not_tested(at_time, model_resources, private_tmp):
    model_resources.add("old.npy", b"timeless", at_time=at_time)
    path = ms.EncryptedLoader().load_encrypted_file("old.npy", model_resources.folder())
    assert Path(path).read_bytes() == b"timeless"


def _damaged(token):
    mid = len(token) // 2
    return token[:mid] + (b"A" if token[mid:mid + 1] != b"A" else b"B") + token[mid + 1:]


FAILURES = [
    # (what is stored, key to load with, expected error)
    ("missing", "good", FileNotFoundError),
    ("wrong key", "good", InvalidToken),
    ("damaged", "good", InvalidToken),
    ("truncated", "good", InvalidToken),
    ("plain file", "good", InvalidToken),
    ("empty file", "good", InvalidToken),
    ("good", "malformed", ValueError),
    ("missing", "malformed", ValueError),
    ("good", "not base64", ValueError),
]


@pytest.mark.parametrize("stored,key_kind,exc", FAILURES)
def test_failed_loads_leave_no_temporary_file(stored, key_kind, exc, model_resources,
                                              private_tmp, monkeypatch):
    token = encrypt(b"secret model", model_resources.key)
    data = {
        "good": token, "wrong key": encrypt(b"secret model", make_key()),
        "damaged": _damaged(token), "truncated": token[:-10],
        "plain file": b"\x93NUMPY plain data", "empty file": b"",
    }
    if stored != "missing":
        model_resources.add_raw("r.npy", data[stored])
    if key_kind == "malformed":
        monkeypatch.setattr(ms, "key", b"too-short-key")
    elif key_kind == "not base64":
        monkeypatch.setattr(ms, "key", b"!" * 44)
    loader = ms.EncryptedLoader()
    made_before = list(ms._made_files)
    with pytest.raises(exc) as info:
        loader.load_encrypted_file("r.npy", subdirectory=model_resources.folder())
    if exc is FileNotFoundError:
        assert info.value.filename == str(model_resources.path("r.npy"))
    assert listing(private_tmp) == []
    assert loader.tmp_paths == []
    assert ms._made_files == made_before


def test_clean_tmp(model_resources, private_tmp):
    model_resources.add("c.npy", b"c")
    loader = ms.EncryptedLoader()
    assert loader.clean_tmp() is None
    paths = [loader.load_encrypted_file("c.npy", model_resources.folder()) for _ in range(3)]
    assert len(listing(private_tmp)) == 3
    assert loader.clean_tmp() is None
    assert listing(private_tmp) == []
    assert loader.tmp_paths == paths
    with pytest.raises(FileNotFoundError) as info:
        loader.clean_tmp()
    assert info.value.filename == paths[0]


def test_clean_tmp_stops_at_a_file_removed_by_someone_else(model_resources, private_tmp):
    model_resources.add("c.npy", b"c")
    loader = ms.EncryptedLoader()
    a, b, c = [loader.load_encrypted_file("c.npy", model_resources.folder()) for _ in range(3)]
    os.remove(b)
    with pytest.raises(FileNotFoundError) as info:
        loader.clean_tmp()
    assert info.value.filename == b
    assert not os.path.exists(a) and os.path.exists(c)
    assert loader.tmp_paths == [a, b, c]


# ---------------------------------------------------------------- process-level behaviour


def run_python(code, env_key=None, tmpdir=None, check=True):
    env = {k: v for k, v in os.environ.items() if k != "ZYVRA_MODEL_KEY"}
    if env_key is not None:
        env["ZYVRA_MODEL_KEY"] = env_key
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.dirname(ms.__file__)))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def test_temporary_files_are_removed_at_interpreter_exit(tmp_path):
    res = ModelResources(tmp_path / "m")
    res.add("a.tflite", b"A")
    res.add("b.npy", b"B")
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc = run_python(f"""
        import os
        from zyvratoolkit.utils import model_store as ms
        enc_loader = ms.EncryptedLoader()
        a = enc_loader.load_encrypted_file("a.tflite", subdirectory={res.folder()!r})
        b = ms.EncryptedLoader().load_encrypted_file("b.npy", subdirectory={res.folder()!r})
        gone = ms.EncryptedLoader().load_encrypted_file("b.npy", subdirectory={res.folder()!r})
        os.remove(gone)  # removed by someone else: skipped at exit
        assert open(a, "rb").read() == b"A" and open(b, "rb").read() == b"B"
        print(a); print(b)
    """, env_key=res.key.decode(), tmpdir=sys_tmp)
    a, b = proc.stdout.split()
    assert os.path.dirname(a) == str(sys_tmp)
    assert not os.path.exists(a) and not os.path.exists(b)
    assert listing(sys_tmp) == []
    assert proc.stderr == ""


def test_exit_cleanup_spares_foreign_files_and_forked_children_keep_parent_files(tmp_path):
    res = ModelResources(tmp_path / "m")
    res.add("a.npy", b"A")
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc = run_python(f"""
        import os, sys
        from zyvratoolkit.utils import model_store as ms
        L = ms.EncryptedLoader()
        first = L.load_encrypted_file("a.npy", subdirectory={res.folder()!r})
        kept = L.load_encrypted_file("a.npy", subdirectory={res.folder()!r})
        L.tmp_paths.remove(kept)
        L.clean_tmp()
        open(first, "w").write("someone else's file now")  # same name, another file
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # a normal exit of a forked child runs the exit handlers
        os.waitpid(pid, 0)
        assert os.path.exists(kept), "child removed the parent's file"
        print(first); print(kept)
    """, env_key=res.key.decode(), tmpdir=sys_tmp)
    first, kept = proc.stdout.split()
    assert Path(first).read_text() == "someone else's file now"
    assert not os.path.exists(kept)


def test_failed_write_removes_the_partial_file(tmp_path):
    res = ModelResources(tmp_path / "m")
    res.add("big.npy", os.urandom(200_000))
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc = run_python(f"""
        import errno, os, resource, signal
        from zyvratoolkit.utils import model_store as ms
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))
        L = ms.EncryptedLoader()
        try:
            L.load_encrypted_file("big.npy", subdirectory={res.folder()!r})
        except OSError as e:
            print(errno.errorcode[e.errno], e.filename)
        print(L.tmp_paths, os.listdir({str(sys_tmp)!r}))
    """, env_key=res.key.decode(), tmpdir=sys_tmp)
    first, second = proc.stdout.splitlines()
    assert first.startswith("EFBIG " + str(sys_tmp))
    assert second == "[] []"


def test_key_comes_from_the_setting(tmp_path):
    key = make_key()
    proc = run_python("""
        from zyvratoolkit.utils import model_store as ms
        print(ms.key)
    """, env_key=key.decode())
    assert proc.stdout.strip() == repr(key)


@pytest.mark.parametrize("setting", [None, ""])
def test_unset_key_names_the_setting(setting, tmp_path):
    res = ModelResources(tmp_path / "m")
    res.add("a.npy", b"A")
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc = run_python(f"""
        import os
        from zyvratoolkit.utils import model_store as ms
        assert ms.key is None
        try:
            ms.EncryptedLoader().load_encrypted_file("a.npy", subdirectory={res.folder()!r})
        except Exception as e:
            print(type(e).__name__, e)
        print(os.listdir({str(sys_tmp)!r}))
    """, env_key=setting, tmpdir=sys_tmp)
    err, files = proc.stdout.splitlines()
    assert "ZYVRA_MODEL_KEY" in err
    assert files == "[]"


# (how the key goes wrong, the error type users already catch, words the message must hold)
KEY_MISTAKES = [
    ("valid key of other resources", "InvalidToken", ["not the one it was encrypted with"]),
    ("malformed key", "ValueError", ["not a Fernet key", "32 url-safe base64"]),
    ("set after the import", "RuntimeError", ["not set", "read once, when that module loads"]),
    ("unset", "RuntimeError", ["not set", "read once, when that module loads"]),
]


@pytest.mark.parametrize("mistake,kind,words", KEY_MISTAKES)
def test_key_mistakes_name_the_setting_and_the_resource(mistake, kind, words, tmp_path):
    res = ModelResources(tmp_path / "m")
    res.add("a.npy", b"A")
    key_text = {"valid key of other resources": make_key().decode(),
                "malformed key": "Zm9yZ2V0LW1lLW5vdC1hLWtleQ=="}.get(mistake)
    late = res.key.decode() if mistake == "set after the import" else None
    proc = run_python(f"""
        import os
        from zyvratoolkit.utils import model_store as ms
        if {late!r}:
            os.environ["ZYVRA_MODEL_KEY"] = {late!r}
        try:
            ms.EncryptedLoader().load_encrypted_file("a.npy", subdirectory={res.folder()!r})
        except Exception as e:
            print(type(e).__name__)
            print(e)
    """, env_key=key_text)
    name, message = proc.stdout.splitlines()
    assert name == kind
    assert "ZYVRA_MODEL_KEY" in message
    assert repr(str(res.path("a.npy"))) in message
    for word in words:
        assert word in message
    for secret in (key_text, late, res.key.decode()):
        assert not secret or secret not in proc.stdout + proc.stderr


@pytest.mark.parametrize(
    "key_text,stored",
    [
        ("SECRET-key-value-that-is-not-base64-0123456", "good"),  # malformed
        (None, "wrong"),  # a valid key that did not encrypt the file
        (None, "missing"),
    ],
)
def test_key_never_appears_in_any_output(key_text, stored, tmp_path):
    res = ModelResources(tmp_path / "m")
    if stored == "good":
        res.add("a.npy", b"A")
    elif stored == "wrong":
        res.add("a.npy", b"A", key=make_key())
    key_text = key_text or res.key.decode()
    proc = run_python(f"""
        from zyvratoolkit.utils import model_store as ms
        print(vars(ms.EncryptedLoader()), ms.get_model_path("a.npy"))
        L = ms.EncryptedLoader()
        L.load_encrypted_file("a.npy", subdirectory={res.folder()!r})
    """, env_key=key_text, check=False)
    assert proc.returncode != 0
    assert "Traceback" in proc.stderr
    assert key_text not in proc.stdout + proc.stderr
    assert key_text[:20] not in proc.stdout + proc.stderr


# ---------------------------------------------------------------- list_available_models

LISTED_EXAMPLE = ["eye_model_v0.h5.encrypted", "beta_percentile_vals.npy.encrypted",
                  "gaze_sqc_model.tflite.encrypted", "eye_model_v0.encrypted", "eye_model_v0.h5"]


@pytest.fixture
def cwd_tree(tmp_path, monkeypatch):
    base = tmp_path / "zyvratoolkit" / "STATE" / "algorithms" / "model_files"
    base.mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    return base


def _expected_listing(folder):
    out = []
    for name in os.listdir(folder):  # the file system's own order
        if name.endswith(".encrypted"):
            stem = name[: -len(".encrypted")]
            if stem.endswith((".h5", ".npy", ".tflite")):
                out.append(stem)
    return out


def test_list_available_models_example(cwd_tree):
    for name in LISTED_EXAMPLE:
        (cwd_tree / name).write_bytes(b"x")
    got = ms.list_available_models()
    assert sorted(got) == ["beta_percentile_vals.npy", "eye_model_v0.h5", "gaze_sqc_model.tflite"]
    assert got == _expected_listing(cwd_tree)
    assert ms.list_available_models("") == ms.list_available_models(None) == got


@pytest.mark.parametrize(
    "name,listed",
    [("dir.h5.encrypted/", True), ("x.H5.encrypted", False), ("x.h5.ENCRYPTED", False),
     (".encrypted", False), ("x.npy.encrypted.bak", False), (".npy.encrypted", True),
     ("a.b.tflite.encrypted", True), ("x.h5", False)],
)
def test_list_available_models_entry_rules(name, listed, cwd_tree):
    if name.endswith("/"):
        (cwd_tree / name.rstrip("/")).mkdir()
    else:
        (cwd_tree / name).write_bytes(b"x")
    expected = [name.rstrip("/")[: -len(".encrypted")]] if listed else []
    assert ms.list_available_models() == expected


def test_list_available_models_subfolders(cwd_tree, tmp_path):
    (cwd_tree / "top.npy.encrypted").write_bytes(b"x")
    deep = cwd_tree / "focus" / "focus v1.4"
    deep.mkdir(parents=True)
    (deep / "lstm.h5.encrypted").write_bytes(b"x")
    (deep / "more").mkdir()
    (deep / "more" / "hidden.h5.encrypted").write_bytes(b"x")
    assert ms.list_available_models() == ["top.npy"]
    assert ms.list_available_models(subdirectory="focus/focus v1.4") == ["lstm.h5"]
    assert ms.list_available_models(Path("focus") / "focus v1.4") == ["lstm.h5"]
    assert ms.list_available_models(str(deep)) == ["lstm.h5"]  # absolute replaces the base
    assert ms.list_available_models("focus") == []
    assert ms.list_available_models("nowhere") == []
    (cwd_tree / "plain").write_bytes(b"not a folder")
    assert ms.list_available_models("plain") == []
    with pytest.raises(TypeError):
        ms.list_available_models(b"focus")


@pytest.mark.skipif(os.geteuid() == 0, reason="root can list any folder")
def test_list_available_models_unreadable_folder(cwd_tree):
    locked = cwd_tree / "locked"
    locked.mkdir()
    (locked / "a.npy.encrypted").write_bytes(b"x")
    locked.chmod(0)
    try:
        assert ms.list_available_models("locked") == []
    finally:
        locked.chmod(0o755)


def test_list_available_models_is_relative_to_the_working_directory(tmp_path, monkeypatch):
    res = ModelResources(tmp_path / "tree")
    (res.root / "pkg_only.npy.encrypted").write_bytes(b"x")
    with installed(res):
        monkeypatch.chdir(PKG_PARENT)
        assert "pkg_only.npy" in ms.list_available_models()
        monkeypatch.chdir(tmp_path)
        assert ms.list_available_models() == []


# ---------------------------------------------------------------- decrypt_directory / decrypt_file


def _tree(tmp_path, key):
    root = tmp_path / "src"
    files = {
        "a.encrypted": b"top a", "sub/b.encrypted": b"level one",
        "sub/deeper/c.encrypted": b"level two", "other/d.encrypted": b"sibling",
        "z.encrypted": b"top z",
    }
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(Fernet(key).encrypt(data))
    (root / "plain.npy").write_bytes(b"plain")
    (root / "sub" / "notes.txt").write_bytes(b"plain")
    (root / "dir.encrypted").mkdir()  # a folder, not a file
    return root, files


def _walk_order(root):
    out = []
    for folder, _dirs, names in os.walk(root):
        out += [str(Path(folder) / n) for n in names if n.endswith(".encrypted")]
    return out


def test_decrypt_directory_yields_every_encrypted_file(tmp_path):
    key = make_key()
    root, files = _tree(tmp_path, key)
    os.symlink(root / "sub", root / "link_to_sub")  # links to folders are not followed
    got = list(ms.decrypt_directory(str(root) + "//", key))
    assert [p for p, _ in got] == _walk_order(root)
    assert {os.path.relpath(p, root): d for p, d in got} == files
    top = {str(root / "a.encrypted"), str(root / "z.encrypted")}
    assert {p for p, _ in got[:2]} == top  # source_dir's own files first
    assert all(type(p) is str and p.endswith(".encrypted") for p, _ in got)


def test_decrypt_directory_is_a_lazy_generator(tmp_path):
    key = make_key()
    root, _ = _tree(tmp_path, key)
    gen = ms.decrypt_directory(b"not checked yet", key)
    assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
    with pytest.raises(TypeError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    fds_before = len(os.listdir("/dev/fd"))
    gen = ms.decrypt_directory(source_dir=root, key=key.decode())
    first = next(gen)
    assert first[1] in (b"top a", b"top z")
    # suspended between steps, it holds no open file or folder
    assert len(os.listdir("/dev/fd")) == fds_before
    gen.close()
    with pytest.raises(StopIteration):
        next(gen)


def test_decrypt_directory_follows_the_generator_protocol(tmp_path):
    key = make_key()
    root, files = _tree(tmp_path, key)
    gen = ms.decrypt_directory(root, key)
    assert "decrypt_directory" in repr(gen) and gen.__name__ == "decrypt_directory"
    with pytest.raises(TypeError, match="just-started generator"):
        gen.send("too early")
    first = gen.send(None)
    second = gen.send("ignored")  # a sent value does not change the walk
    assert [first[0], second[0]] == _walk_order(root)[:2]
    with pytest.raises(KeyError, match="stop here"):
        gen.throw(KeyError("stop here"))
    with pytest.raises(StopIteration):
        next(gen)
    gen = ms.decrypt_directory(root, key)
    next(gen)
    gen.close()
    assert list(gen) == []


@pytest.mark.parametrize("key", [b"malformed", Fernet.generate_key()])
def test_decrypt_directory_without_encrypted_files_yields_nothing(key, tmp_path):
    (tmp_path / "plain.npy").write_bytes(b"x")
    assert list(ms.decrypt_directory(tmp_path, key)) == []
    assert list(ms.decrypt_directory(tmp_path / "missing", key)) == []
    assert list(ms.decrypt_directory(tmp_path / "plain.npy", key)) == []


@pytest.mark.parametrize("key,exc", [(b"malformed", ValueError), (None, InvalidToken)])
def test_decrypt_directory_fails_at_the_first_file_and_is_then_finished(key, exc, tmp_path):
    root, _ = _tree(tmp_path, make_key())
    gen = ms.decrypt_directory(root, key or make_key())
    with pytest.raises(exc):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_decrypt_directory_keeps_pairs_yielded_before_an_error(tmp_path):
    key = make_key()
    root = tmp_path / "src"
    (root / "sub").mkdir(parents=True)
    (root / "good.encrypted").write_bytes(Fernet(key).encrypt(b"good"))
    (root / "sub" / "bad.encrypted").write_bytes(b"not a token")
    gen = ms.decrypt_directory(root, key)
    pair = next(gen)
    assert pair == (str(root / "good.encrypted"), b"good")
    with pytest.raises(InvalidToken):
        next(gen)
    assert pair[1] == b"good"
    assert list(gen) == []


@pytest.mark.parametrize("as_type", [str, os.fsencode, Path])
@pytest.mark.parametrize("key_type", [bytes, str])
def test_decrypt_file_round_trip(as_type, key_type, tmp_path):
    key = make_key()
    f = tmp_path / "x.encrypted"
    f.write_bytes(Fernet(key).encrypt(b"\x00payload\xff"))
    k = key if key_type is bytes else key.decode()
    assert ms.decrypt_file(as_type(str(f)), k) == b"\x00payload\xff"
    assert ms.decrypt_file(input_path=str(f), key=k) == b"\x00payload\xff"


@pytest.mark.parametrize(
    "content,key,exc",
    [
        ("missing", b"malformed", ValueError), ("token", b"malformed", ValueError),
        ("token", "other", InvalidToken), ("empty", "good", InvalidToken),
        ("plain", "good", InvalidToken), ("missing", "good", FileNotFoundError),
        ("directory", "good", IsADirectoryError), ("token", None, TypeError),
    ],
)
def test_decrypt_file_errors(content, key, exc, tmp_path):
    good = make_key()
    f = tmp_path / "x.encrypted"
    if content == "token":
        f.write_bytes(Fernet(good).encrypt(b"data"))
    elif content == "empty":
        f.write_bytes(b"")
    elif content == "plain":
        f.write_bytes(b"plain bytes")
    elif content == "directory":
        f.mkdir()
    k = {"good": good, "other": make_key()}.get(key, key)
    with pytest.raises(exc):
        ms.decrypt_file(str(f), k)


@pytest.mark.parametrize("at_time", [1, time.time() - 10 * 365 * 86400, time.time() + 10 * 365 * 86400])
def test_decrypt_file_ignores_token_age(at_time, tmp_path):
    key = make_key()
    f = tmp_path / "x.encrypted"
    f.write_bytes(encrypt(b"aged", key, at_time=at_time))
    assert ms.decrypt_file(f, key) == b"aged"
