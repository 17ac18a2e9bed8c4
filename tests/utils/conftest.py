import importlib

import pytest

# The two editions of the windowed filters, which the sliding-filter tests run alike.
EDITIONS = ["zyvratoolkit.utils.SlidingFilters", "zyvratoolkit.utils.SlidingFilters_focus"]


@pytest.fixture(params=EDITIONS, ids=["first", "focus"])
def sf(request):
    """Each edition of the windowed filters in turn."""
    return importlib.import_module(request.param)
