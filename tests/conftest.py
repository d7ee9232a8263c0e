"""Fixtures shared by the whole suite, and where its modules are found.

The tests are grouped by layer: kernels/ (the five kernels), extension/
(the module boundary: loading, binding, conversion, callbacks, memory,
threads), model/<layer>/ (the model package) and tooling/ (docs, examples,
benchmarks, tools). pytest puts each test's own folder on sys.path, so a
support module used by one folder sits beside its tests (extension/
robust_cases.py); the ones several folders share are in support/, which
this file puts on sys.path. Importing movifront imports `matprops`; the
closed-form one in this folder (tests/matprops.py) is found because pytest
puts this folder on sys.path too.
"""
import os
import sys

import pytest
from hypothesis import settings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

import movifront  # noqa: E402

# Under CI every hypothesis test replays the same examples on each run, so a
# red run is a change in the code, never the luck of a draw; local runs and
# the long fuzzing command draw new examples every time.
settings.register_profile("ci", derandomize=True, database=None)
if os.environ.get("CI"):
    settings.load_profile("ci")


def pytest_configure(config):
    config.addinivalue_line("markers", "big: runs on grids of thousands of points (seconds; left out of the "
                                       "sanitizer pass, where they take minutes)")


@pytest.fixture(autouse=True)
def module_namespace_restored():
    """Puts movifront's globals back as they were, whatever a test rebound or
    deleted, so one test's failure cannot leak into the next."""
    g = vars(movifront)
    saved = dict(g)
    yield
    g.clear()
    g.update(saved)
