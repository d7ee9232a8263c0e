"""The shipped reference set standing in for ``matprops`` when there is none.

The extension imports a module named ``matprops`` when it loads. A user's own
``matprops`` on sys.path is found first and left alone; only when none is
importable does the shipped reference set take the name, so that
``import movifront`` works anywhere once this package is imported. The
package's ``__init__`` calls ``provide`` once, before anything imports the
extension; it is the one place that writes into sys.modules. Each run binds
the property set its config names, whichever module holds the name.
"""
import importlib.util
import sys

from .. import reference

_provided = {}


def provide(name="matprops"):
    """Puts the reference set in sys.modules[name] unless a module of that name is importable."""
    if name in sys.modules or importlib.util.find_spec(name) is not None:
        return
    sys.modules[name] = reference
    _provided[name] = reference


def provided_as(name):
    """The reference module if it stands in under name, else None."""
    return _provided.get(name)
