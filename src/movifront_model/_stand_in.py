"""The reference property set standing in for ``matprops`` when there is none.

The extension imports a module named ``matprops`` when it loads. A user's own
``matprops`` on sys.path is found first and left alone; only when none is
importable does the shipped reference set take the name, so that
``import movifront`` (and this package) works anywhere. Each run binds the
property set its config names, whichever module holds the name.
"""
import importlib.util
import sys

_installed = {}


def install(name="matprops"):
    """Puts the reference set in sys.modules[name] unless a module of that name is importable."""
    if name in sys.modules or importlib.util.find_spec(name) is not None:
        return
    from . import reference
    sys.modules[name] = reference
    _installed[name] = reference


def reference_as(name):
    """The reference module if it was installed under name, else None."""
    return _installed.get(name)
