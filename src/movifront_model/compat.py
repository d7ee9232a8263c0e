"""What differs between the Pythons the package runs on, and its own version.

``tomllib`` is the standard library's TOML reader from Python 3.11 on and the
``tomli`` package before it. ``package_version()`` is the installed
distribution's version (what results files record), or this package's own
when it runs from a source tree that was never installed.
"""
import functools
import sys
from importlib.metadata import version

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = ["tomllib", "package_version", "__version__"]

__version__ = "0.1.0"


@functools.lru_cache(maxsize=None)
def package_version():
    """The installed distribution's version, looked up once per process:
    reading its metadata costs about 1.6 ms, a noticeable share of a short
    run in a fit or a sweep."""
    try:
        return version("movifront")
    except Exception:  # not installed as a distribution (a build-dir checkout)
        return __version__
