"""Loaded at start-up by every interpreter of `make test-clang` (this folder is put on
PYTHONPATH, so child interpreters the tests start get it too).

The TensorFlow Lite package loads its runtime with RTLD_GLOBAL, which puts libstdc++ in the
process's global symbol scope. A module built against libc++ and loaded after that would bind
the C++ runtime's exception entry points (__cxa_throw, the personality routine, the unwinder)
to libstdc++'s rather than to libc++abi's, and the first exception it throws aborts the
process. Loading the package's own extension modules with RTLD_DEEPBIND makes each of them,
and the libc++ it needs, look in its own dependencies before the global scope. Every other
extension module loads with the interpreter's usual flags."""
import importlib.machinery
import os
import sys

PACKAGE = "zyvratoolkit."


class _DeepBoundLoader(importlib.machinery.ExtensionFileLoader):
    def create_module(self, found):
        flags = sys.getdlopenflags()
        sys.setdlopenflags(flags | os.RTLD_DEEPBIND)
        try:
            return super().create_module(found)
        finally:
            sys.setdlopenflags(flags)


class _DeepBoundFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if not name.startswith(PACKAGE):
            return None
        for finder in sys.meta_path:
            if finder is _DeepBoundFinder:
                continue
            find = getattr(finder, "find_spec", None)
            found = find(name, path, target) if find else None
            if found is not None:
                if isinstance(found.loader, importlib.machinery.ExtensionFileLoader):
                    found.loader = _DeepBoundLoader(found.loader.name, found.loader.path)
                return found
        return None


if sys.platform.startswith("linux") and hasattr(os, "RTLD_DEEPBIND"):
    sys.meta_path.insert(0, _DeepBoundFinder)
