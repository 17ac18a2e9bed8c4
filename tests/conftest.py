import os
import sys

import pytest

# The tests exercise the installed package; never let the source tree (which holds only
# the package's __init__ files) shadow it.
_SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _SRC]

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

pytest_plugins = ["fixtures.headband", "fixtures.staging"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "simulator: tests of the simulated headband itself (tools/sim_headband), "
        "not of the package; leave them out of a quick run with -m 'not simulator'")
