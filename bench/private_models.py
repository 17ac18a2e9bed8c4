"""Stand-in model resources for the benchmarks, served from a folder of their own.

The tests install their stand-ins into the package's own model folder for the length of a
test (tests/fixtures/model_resources.installed). A benchmark doing the same while the test
suite runs beside it, as `make bench` and `make test` may, would swap the files and keys under
the other's feet: either side then fails to decrypt what it loads. So a benchmark points the
loader's path lookup (model_store.get_model_path, which every resource load goes through) at
its own folder instead, and never writes into the package."""
import contextlib
import os


@contextlib.contextmanager
def served(resources):
    """For the block: resources load from `resources` (a tests fixtures ModelResources)
    under its key, not from the package's model folder."""
    from zyvratoolkit.utils import model_store

    saved = model_store.get_model_path, model_store.key

    def get_model_path(model_name, subdirectory=None):
        folder = resources.folder(os.fspath(subdirectory)) if subdirectory else resources.folder()
        return model_store.get_encrypted_path(os.path.join(folder, os.fspath(model_name)))

    model_store.get_model_path, model_store.key = get_model_path, resources.key
    try:
        yield resources.root
    finally:
        model_store.get_model_path, model_store.key = saved
