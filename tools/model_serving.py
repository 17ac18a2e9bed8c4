"""Model resources served from a folder of one's own instead of the package's model folder.

Every resource load looks up its file through `model_store.get_model_path`, reads the key
from `model_store.key` and decrypts through `model_store.decrypt_file`, all three by name at
each load. Rebinding them for a block points the loads at a private folder under a private
key, and nothing is ever written into the installed package: a test run beside it, which may
put its own resources and key there for the length of a test, is not disturbed, and no file
can be left behind in the package when the process ends inside the block (as a session's
stop() ends it).

    with served(folder, key):                   # folder: <family>/<name>.encrypted files
        calculator = Focus_Calculator()         # loads from folder, under key
"""
import contextlib
import os


def _within(path, root):
    path, root = os.path.realpath(path), os.path.realpath(root)
    return os.path.commonpath([path, root]) == root


def _remove_with_empty_folders(path, root):
    """Removes the file at `path`, then each folder from its own up to `root` (included)
    that it left empty."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)
    folder, root = os.path.dirname(os.path.realpath(path)), os.path.realpath(root)
    while _within(folder, root):
        try:
            os.rmdir(folder)
        except OSError:  # not empty, or already gone
            break
        if folder == root:
            break
        folder = os.path.dirname(folder)


@contextlib.contextmanager
def served(folder, key, *, read_once=False):
    """For the block: resources load from `folder` (one subfolder per model family, files
    named as in the package's model folder) under `key`, not from the package's model folder.

    With `read_once`, a file of `folder` is removed as soon as a load has read it, and so are
    the folders it leaves empty, `folder` included: once everything it holds has been loaded,
    nothing of it is left, even when the process then ends without leaving the block."""
    from zyvratoolkit.utils import model_store

    root = os.fspath(folder)
    saved = model_store.get_model_path, model_store.key, model_store.decrypt_file
    decrypt = saved[2]

    def get_model_path(model_name, subdirectory=None):
        base = os.path.join(root, os.fspath(subdirectory)) if subdirectory else root
        return model_store.get_encrypted_path(os.path.join(base, os.fspath(model_name)))

    def decrypt_file(input_path, key):
        try:
            return decrypt(input_path, key)
        finally:
            if _within(os.fsdecode(input_path), root):
                _remove_with_empty_folders(os.fsdecode(input_path), root)

    get_model_path.__doc__, decrypt_file.__doc__ = saved[0].__doc__, decrypt.__doc__
    model_store.get_model_path, model_store.key = get_model_path, key
    if read_once:
        model_store.decrypt_file = decrypt_file
    try:
        yield root
    finally:
        model_store.get_model_path, model_store.key, model_store.decrypt_file = saved
