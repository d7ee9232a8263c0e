"""Fixtures shared by the whole suite.

Importing movifront imports `matprops`; the closed-form one in this folder
(tests/matprops.py) is found because pytest puts this folder on sys.path.
"""
import pytest

import movifront


@pytest.fixture(autouse=True)
def module_namespace_restored():
    """Puts movifront's globals back as they were, whatever a test rebound or
    deleted, so one test's failure cannot leak into the next."""
    g = vars(movifront)
    saved = dict(g)
    yield
    g.clear()
    g.update(saved)
