"""movifront_model: the moving-boundary crystal growth model over the movifront kernels.

A run is one config (``load_config``); ``run(config)`` steps it and returns
an xarray Dataset. The command ``movifront-model`` does the same from a
terminal. Importing this package works without any ``matprops`` module: when
none is importable the shipped reference property set stands in for it (a
user's own ``matprops`` on sys.path is found first); each run binds the
property set its config names.
"""
from . import _stand_in

_stand_in.install()

from .api import run  # noqa: E402
from .config import Config, load_config  # noqa: E402
from .errors import (ConfigError, DataError, HealthCheckFailed, Interrupted, MovifrontError,  # noqa: E402
                     NewtonFailure, OutputError, PhysicsEvent, PropertySetError, RunStopped)
from .fitting import fit  # noqa: E402
from .sweep import sweep  # noqa: E402

__version__ = "0.1.0"

__all__ = ["run", "fit", "Config", "load_config", "ConfigError", "DataError", "HealthCheckFailed", "Interrupted",
           "MovifrontError", "NewtonFailure", "OutputError", "PhysicsEvent", "PropertySetError",
           "RunStopped", "sweep", "__version__"]
