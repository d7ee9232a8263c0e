"""Health of a run: the checks after every step (``monitor``) over the
figures of one step (``figures``), the check before the first step
(``start``), and the monitor's side of the native engine's checks in C++
(``native``)."""
from .monitor import CHECKS, DEFAULT_ACTIONS, Finding, HealthSettings, Monitor, grid_exponent
from .start import check_start

__all__ = ["CHECKS", "DEFAULT_ACTIONS", "Finding", "HealthSettings", "Monitor", "grid_exponent", "check_start"]
