"""Stand-in model resources for the benchmarks, served from a folder of their own.

The tests install their stand-ins into the package's own model folder for the length of a
test (tests/fixtures/model_resources.installed). A benchmark doing the same while the test
suite runs beside it, as `make bench` and `make test` may, would swap the files and keys under
the other's feet: either side then fails to decrypt what it loads. So a benchmark points the
loader at its own folder and key instead (tools/model_serving.py, which the demo's stand-in
uses too), and never writes into the package."""
import pathlib
import sys

TOOLS = str(pathlib.Path(__file__).resolve().parents[1] / "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

import model_serving  # noqa: E402


def served(resources):
    """For the block: resources load from `resources` (a tests fixtures ModelResources)
    under its key, not from the package's model folder."""
    return model_serving.served(resources.root, resources.key)
