"""movifront_model: the moving-boundary crystal growth model over the movifront kernels.

A run is one config (``load_config``); ``run(config)`` steps it and returns
an xarray Dataset. The command ``movifront-model`` does the same from a
terminal; ``fit`` fits config fields to a measured traverse, ``sample``
samples their posterior and ``sweep``
runs a config over a grid or an ensemble on Dask. Importing this package
works without any ``matprops`` module: when none is importable the shipped
reference property set stands in for it (a user's own ``matprops`` on
sys.path is found first); each run binds the property set its config names.

The package is layers in folders, each importing only the ones below it:
errors and compat, config, properties, problem, engine, health, output,
runner, studies, cli (docs/architecture.md).
"""
from .properties import standin

# Before anything imports the extension, which imports matprops when it loads;
# the extension then loads with the package, as it always has.
standin.provide()

import movifront  # noqa: E402,F401

from .compat import __version__  # noqa: E402
from .config import Config, load_config  # noqa: E402
from .errors import (ConfigError, DataError, HealthCheckFailed, Interrupted, MovifrontError,  # noqa: E402
                     NewtonFailure, OutputError, PhysicsEvent, PropertySetError, RunStopped)
from .runner import run  # noqa: E402
from .studies.fit import fit  # noqa: E402
from .studies.sample import sample  # noqa: E402
from .studies.sweep import sweep  # noqa: E402

__all__ = ["run", "fit", "Config", "load_config", "ConfigError", "DataError", "HealthCheckFailed", "Interrupted",
           "MovifrontError", "NewtonFailure", "OutputError", "PhysicsEvent", "PropertySetError",
           "RunStopped", "sample", "sweep", "__version__"]
