"""The engines: what steps a built Model (problem.Model) through its times.

Two engines keep one contract: ``run_model(model, progress=None,
hooks=None, resume=None)`` returns the run's ``Records`` (engine.records),
or raises a RunStopped whose ``raw`` holds the records up to the last good
step. ``native`` steps in C++ (movifront_model._native); ``python`` is the
readable account of the same step, to the last bit. ``load(name)`` gives
the engine a config names; only it imports the Python engine.

``hooks`` is an object with ``after_step(j, state, result)`` (the health
checks: it may raise RunStopped, and the step is then not kept) and
``recorded(j, record)`` (checkpoints; ``record()`` gives the Records so
far); ``native_checks(steps, start, rim)``, when it has one, hands the
native engine the plan of checks its C++ loop runs itself
(health.native.NativeChecks).
"""
import importlib
from typing import Any, Callable, Optional, Protocol

from .records import Records

#: The engines by the config's engine name, and the module of each.
ENGINES = {"native": "movifront_model.engine.native", "python": "movifront_model.engine.python"}

__all__ = ["ENGINES", "Engine", "Hooks", "Records", "load"]


class Hooks(Protocol):
    """What an engine calls around each step (runner.hooks.RunHooks)."""

    def after_step(self, j: int, state: Any, result: Any) -> None:
        """Step j is done (state at its end, result its figures); may raise RunStopped."""

    def recorded(self, j: int, record: Callable[[], Records]) -> None:
        """Step j is recorded; record() gives the Records so far."""


class Engine(Protocol):
    """An engine module: engine.native or engine.python."""

    def run_model(self, model: Any, progress: Optional[Callable] = None, hooks: Optional[Hooks] = None,
                  resume: Optional[Records] = None) -> Records:
        """Steps the Model through all its times."""


def load(name) -> Engine:
    """The engine module of a config's engine name (one of ENGINES)."""
    return importlib.import_module(ENGINES[name])
