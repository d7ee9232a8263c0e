"""The runner: a config to a checked Model, stepped by its engine with the
run's hooks (health checks, checkpoints), to a Dataset and its files
(``run``); the discretisation error estimate of a run (``errorest``)."""
from .api import Evaluation, check_output, prepare, run, run_records

__all__ = ["Evaluation", "check_output", "prepare", "run", "run_records"]
