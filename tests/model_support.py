"""Shared pieces of the example-driver tests (tests/test_model_*.py).

The driver lives in examples/; each test module appends that folder to
sys.path itself. Appending, not prepending, keeps tests/matprops.py the
property module that movifront loads for the rest of the suite; the driver
tests that need the example's own laws bind them with `example_props`.
"""
import importlib.util
import pathlib
import sys

import pytest

import movifront

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def load_example_props():
    """examples/matprops.py, imported under a name that shadows nothing."""
    name = "example_matprops"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, EXAMPLES / "matprops.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]


@pytest.fixture
def example_props(monkeypatch):
    """movifront's `mp` bound to the example property module for one test."""
    props = load_example_props()
    monkeypatch.setattr(movifront, "mp", props)
    return props
