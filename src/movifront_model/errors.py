"""The package's errors: one base class and an exit status for each kind.

Every command maps an error to its exit status the same way: 2 for anything
refused before the first step (config, property set, data file, output
folder), 3 for a run stopped by a failed check, a step that did not
converge or one whose numbers blew up, 4 for a run ended by the physics (the crystal dissolved, the shell
closed), 130 for an interrupted run. A run that stopped after it started
carries the results up to its last good step in ``dataset``.
"""


class MovifrontError(Exception):
    """Base of every error of the package; ``exit_status`` is the command's."""

    exit_status = 1


class ConfigError(MovifrontError, ValueError):
    """A config field that is unknown, of the wrong type or out of range."""

    exit_status = 2


class PropertySetError(MovifrontError):
    """A property set that cannot be imported, lacks a function or returns bad arrays."""

    exit_status = 2


class DataError(MovifrontError, ValueError):
    """A data file (a temperature path) that cannot be read; names row and column."""

    exit_status = 2


class OutputError(MovifrontError):
    """An output folder that cannot be created or written."""

    exit_status = 2


class RunStopped(MovifrontError):
    """A run that stopped after its first step.

    ``cause`` is a short name of why, ``dataset`` the results up to the last
    good step (an xarray Dataset, set by ``movifront_model.run``), ``raw``
    the engine's partial result it was made from.
    """

    exit_status = 3
    cause = "stopped"

    def __init__(self, message, raw=None, cause=None):
        super().__init__(message)
        self.raw = raw
        self.dataset = None
        if cause is not None:
            self.cause = cause


class HealthCheckFailed(RunStopped):
    """A run whose health check failed; ``finding`` is the health.Finding
    that failed (the check, its step and the measured value)."""

    exit_status = 3
    cause = "health-check"

    def __init__(self, message, raw=None, cause=None, finding=None):
        super().__init__(message, raw, cause)
        self.finding = finding


class NewtonFailure(RunStopped):
    """A main-species step whose Newton iteration did not converge."""

    exit_status = 3
    cause = "newton"


class BlowUp(RunStopped):
    """A step whose radii came out infinite or NaN: the numbers blew up, no
    physics ended the run."""

    exit_status = 3
    cause = "blow-up"


class PhysicsEvent(RunStopped):
    """A run ended early by the physics: the crystal dissolved or the shell closed."""

    exit_status = 4
    cause = "physics"


class Interrupted(RunStopped):
    """A run interrupted by the user (Ctrl-C)."""

    exit_status = 130
    cause = "interrupted"


class DependencyMissing(MovifrontError):
    """An optional dependency that this command needs is not installed."""

    exit_status = 2


class ClusterError(MovifrontError):
    """The Dask cluster cannot be reached or cannot run the sweep."""

    exit_status = 2


class RunsFailed(MovifrontError):
    """The sweep finished but some of its runs did not end well."""

    exit_status = 1


class ShippedFileError(MovifrontError):
    """A file shipped to a sweep's worker does not match its hash, or the
    worker's folder for shipped files is not private to its user."""

    exit_status = 2
