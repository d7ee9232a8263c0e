"""What a run does around its steps: health checks and checkpoints.

``RunHooks`` is what the engine calls after every step (the engines'
contract, engine.Hooks): it runs the health monitor (health.monitor) on the
step and writes a checkpoint (output.checkpoint) every ``checkpoint.every``
steps into the output folder. For the native engine it hands the plan of the
checks its C++ loop runs itself (``native_checks``).
"""
import os

import numpy as np

from ..config import DAY
from ..errors import PhysicsEvent, PropertySetError
from ..health.figures import species_bounds
from ..health.monitor import DISSOLVE_CELLS, DISSOLVE_STEPS, HealthSettings, Monitor, dissolved_below, grid_exponent
from ..health.native import NativeChecks
from ..output import checkpoint
from ..problem.grid import make_grid


FULL_CHECKS = 20


def trace_diffusivities(model):
    """The trace species' diffusivities (kernel units) at every step's
    temperature, [step, species], as the trace kernel computes them."""
    if model.pset is None or model.trace0 is None:
        return None
    return model.property_table("TraceDiff", model.trace0.shape[1]) / model.constants["Dscale"]


def monitor_for(model, cfg):
    """The health monitor of a run of this model and config."""
    law, power = cfg["grid.law"], cfg["grid.power"]
    mon = Monitor(HealthSettings.from_config(cfg), model.species, model.xi,
                         grid=lambda n: make_grid(n, law, power), end_exponent=grid_exponent(law, power),
                         Czirc=model.constants["Czirc"], kpl=model.constants["kpl"])
    mon.start(model.Xs0, model.R0, model.u0, model.trace0, seed=model.seed)
    return mon


def _check_table(model, D, Kd):
    """PropertySetError (exit 2, before the first step) for a diffusivity or
    partition coefficient that is not finite and positive at some step's
    temperature: the checks' bounds, and the run, rest on them."""
    bad = ~(np.isfinite(D) & (D > 0.0) & np.isfinite(Kd) & (Kd > 0.0))
    if bad.any():
        k, j = np.argwhere(bad)[0]
        raise PropertySetError("property set %s: at %.6g K (step %d) species %s has diffusivity %r and partition "
                               "coefficient %r; expected finite values > 0"
                               % (model.pset.name, model.T[k + 1], k + 1, model.species[j],
                                  float(D[k, j] * model.constants["Dscale"]), float(Kd[k, j])))


class RunHooks:
    """Per-step work around the engine: health checks and checkpoints.

    folder None writes no checkpoint.
    """

    def __init__(self, model, cfg, folder=None, monitor=None):
        self.model = model
        self.cfg = cfg
        self.folder = None if folder is None else os.fspath(folder)
        self.every = int(cfg["checkpoint.every"])
        self.monitor = monitor_for(model, cfg) if monitor is None else monitor
        self.D = trace_diffusivities(model)
        if self.D is not None:
            _check_table(model, self.D, model.Kd)
        self._bounds = None if self.D is None else np.stack(species_bounds(self.D, model.Kd), axis=1)
        self._bounds_rows = None
        # Full checks (exact figures, the content budget) about FULL_CHECKS
        # times a run and at its last step; the cheap ones at every step.
        every = max(1, model.steps // FULL_CHECKS)
        self.full = set(range(every, model.steps + 1, every)) | {model.steps}
        self.min_radius = float(cfg["health.min_radius"])
        self._dxi_front = float(model.xi[1] - model.xi[0])
        self.times, self.temps = model.times.tolist(), model.T.tolist()

    def _dissolved(self, t, Xs, V, dt, below):
        """The message of a crystal that counts as dissolved at t."""
        if Xs < self.min_radius:
            why = "fell below health.min_radius = %g um" % self.min_radius
        elif below == DISSOLVE_STEPS * (-V * dt):
            why = ("is less than %g steps' retreat (%.3g um a step, %.3g s long): the rest would dissolve within "
                   "about %.3g s, faster than the steps follow" % (DISSOLVE_STEPS, -V * dt, dt, 0.5 * Xs / -V))
        else:
            why = "is within %g widths of the first cell of the grid (%.3g um)" % (DISSOLVE_CELLS,
                                                                                   below / DISSOLVE_CELLS)
        return "the crystal dissolved at t = %g s (%.4g d): its radius %.3g um %s" % (t, t / DAY, Xs, why)

    @property
    def bounds(self):
        """The species' bounds (health.figures.species_bounds) of every step, as a
        list of rows of floats (made when first read: the native engine
        takes the array)."""
        if self._bounds_rows is None and self._bounds is not None:
            self._bounds_rows = self._bounds.tolist()
        return self._bounds_rows

    def after_step(self, j, state, result):
        """Checks step j (state at its end, result its StepResult)."""
        model, step = self.model, result.step
        t, T = self.times[j], self.temps[j]
        below = dissolved_below(state.Xs, state.R, step.Vk, step.dt, self._dxi_front, self.min_radius)
        if state.Xs < self.min_radius or (step.Vk < 0.0 and state.Xs <= below):
            raise PhysicsEvent(self._dissolved(t, state.Xs, step.Vk, step.dt, below), cause="crystal-dissolved")
        if step.floor_used or step.stagnated:
            self.monitor.newton(step.floor_used, step.stagnated)
        k = j - 1
        if self.D is None:
            self.monitor.check_step(j, t, T, state.Xs, state.R, step.Vk, step.Wk, step.dt, state.u, full=j in self.full)
        else:
            self.monitor.check_step(j, t, T, state.Xs, state.R, step.Vk, step.Wk, step.dt, state.u, state.trace,
                                    self.D[k], model.Kd[k], full=j in self.full, bounds=self.bounds[k],
                                    rim=result.rim, tested=getattr(result, "tested", None))

    def recorded(self, j, record):
        """After step j is recorded: a checkpoint every `every` steps."""
        if self._checkpoint_due(j):
            self.write(record())

    def _checkpoint_due(self, j):
        return self.folder is not None and self.every and j % self.every == 0 and j < self.model.steps

    def native_plan(self):
        """What an engine that runs the cheap path of after_step itself (the
        native one) needs, by the names of its plan (engine.seam.PLAN): the
        monitor's cheap_path(), min_radius, dissolve_steps, dissolve_cells
        (health.monitor.dissolved_below), has_trace, the species' bounds of
        every step ([step, 6]), their diffusivities D and partition
        coefficients K ([step, species]; None without trace species) and
        `marked`, the steps it must hand back to after_step and recorded
        whatever their figures (full checks, checkpoints). None when
        after_step, recorded or the monitor are not this package's own: the
        engine then calls after_step after every step."""
        if (type(self).after_step is not RunHooks.after_step or type(self).recorded is not RunHooks.recorded
                or type(self.monitor) is not Monitor):
            return None
        steps = self.model.steps
        marked = np.zeros(steps + 1, dtype=np.int64)
        marked[[j for j in range(1, steps + 1) if j in self.full or self._checkpoint_due(j)]] = 1
        has_trace = self.D is not None and self.D.shape[1] > 0
        return dict(self.monitor.cheap_path(), min_radius=self.min_radius, dissolve_steps=DISSOLVE_STEPS,
                    dissolve_cells=DISSOLVE_CELLS, has_trace=has_trace, marked=marked,
                    bounds=self._bounds if has_trace else None, D=self.D if has_trace else None,
                    K=self.model.Kd if has_trace else None)

    def native_checks(self, steps, start, rim):
        """The checks the native engine's C++ loop runs itself for these hooks
        (a NativeChecks over native_plan()), or None when it must call
        after_step after every step."""
        plan = self.native_plan()
        return None if plan is None else NativeChecks(self.monitor, plan, steps, start, rim)

    def write(self, raw):
        """A checkpoint of the record raw (and the monitor now) in the folder."""
        if self.folder is not None:
            checkpoint.write(self.folder, raw, self.cfg, self.monitor)
