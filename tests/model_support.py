"""Shared pieces of the example-driver tests (tests/test_model_*.py).

The driver lives in examples/; each test module appends that folder to
sys.path itself. Appending, not prepending, keeps tests/matprops.py the
property module that movifront loads for the rest of the suite; the driver
tests that need the example's own laws bind them with `example_props`.
"""
import pathlib
import sys
import types

import pytest

import movifront

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def load_example_props():
    """examples/matprops.py, imported under a name that shadows nothing."""
    name = "example_matprops"
    if name not in sys.modules:
        path = EXAMPLES / "matprops.py"
        module = types.ModuleType(name)
        module.__file__ = str(path)
        exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
        sys.modules[name] = module
    return sys.modules[name]


@pytest.fixture
def example_props(monkeypatch):
    """movifront's `mp` bound to the example property module for one test."""
    props = load_example_props()
    monkeypatch.setattr(movifront, "mp", props)
    return props
