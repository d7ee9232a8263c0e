"""What a run does around its steps: health checks, checkpoints, resume.

``RunHooks`` is what ``engine.run_model`` calls after every step: it runs the
health monitor (movifront_model.health) on the step and writes a checkpoint
every ``checkpoint.every`` steps into the output folder. A checkpoint is the
engine's record so far (its RawResult: every time series, the saved profiles
and the state of the last step) plus the monitor's running figures and the
complete config, in one NumPy archive DIR/checkpoint.npz written atomically
(a temporary file renamed over the old one). ``load`` reads it back; the
engine continues from it bit for bit, since the state is stored exactly and
a step depends on nothing else.
"""
import json
import os

import numpy as np

from . import health
from .engine import RawResult
from .errors import ConfigError, PhysicsEvent, PropertySetError
from .scenario import make_grid

FILE = "checkpoint.npz"
FULL_CHECKS = 20
FORMAT = 1

# RawResult fields stored in a checkpoint (all arrays; None is left out).
_RAW_ARRAYS = ("times", "T", "Xs", "R", "V", "W", "iterations", "saved", "u", "trace", "rim",
               "dXs", "dR", "dV", "dW", "du", "dtrace", "drim")


def trace_diffusivities(model):
    """The trace species' diffusivities (kernel units) at every step's
    temperature, [step, species], as the trace kernel computes them."""
    if model.pset is None or model.trace0 is None:
        return None
    return model.property_table("TraceDiff", model.trace0.shape[1]) / model.constants["Dscale"]


def monitor_for(model, cfg):
    """The health monitor of a run of this model and config."""
    law, power = cfg["grid.law"], cfg["grid.power"]
    mon = health.Monitor(health.HealthSettings.from_config(cfg), model.species, model.xi,
                         grid=lambda n: make_grid(n, law, power), end_exponent=health.grid_exponent(law, power),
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
        self._bounds = None if self.D is None else np.stack(health.species_bounds(self.D, model.Kd), axis=1)
        self._bounds_rows = None
        # Full checks (exact figures, the content budget) about FULL_CHECKS
        # times a run and at its last step; the cheap ones at every step.
        every = max(1, model.steps // FULL_CHECKS)
        self.full = set(range(every, model.steps + 1, every)) | {model.steps}
        self.min_radius = float(cfg["health.min_radius"])
        self.times, self.temps = model.times.tolist(), model.T.tolist()

    @property
    def bounds(self):
        """The species' bounds (health.species_bounds) of every step, as a
        list of rows of floats (made when first read: the native engine
        takes the array)."""
        if self._bounds_rows is None and self._bounds is not None:
            self._bounds_rows = self._bounds.tolist()
        return self._bounds_rows

    def after_step(self, j, state, result):
        """Checks step j (state at its end, result its StepResult)."""
        model, step = self.model, result.step
        t, T = self.times[j], self.temps[j]
        if state.Xs < self.min_radius:
            raise PhysicsEvent("the crystal dissolved at t = %g s (%.4g d): its radius %.3g um fell below "
                               "health.min_radius = %g um" % (t, t / health.DAY, state.Xs, self.min_radius),
                               cause="crystal-dissolved")
        if step.floor_used or step.stagnated:
            self.monitor.newton(step.floor_used, step.stagnated)
        k = j - 1
        if self.D is None:
            self.monitor.check_step(j, t, T, state.Xs, state.R, step.Vk, step.Wk, step.dt, state.u, full=j in self.full)
        else:
            self.monitor.check_step(j, t, T, state.Xs, state.R, step.Vk, step.Wk, step.dt, state.u, state.trace,
                                    self.D[k], model.Kd[k], full=j in self.full, bounds=self.bounds[k],
                                    rim=result.rim, rows=getattr(result, "rows", None))

    def recorded(self, j, record):
        """After step j is recorded: a checkpoint every `every` steps."""
        if self._checkpoint_due(j):
            self.write(record())

    def _checkpoint_due(self, j):
        return self.folder is not None and self.every and j % self.every == 0 and j < self.model.steps

    def native_plan(self):
        """What an engine that runs the cheap path of after_step itself (the
        native one) needs: the monitor's cheap_path(), min_radius, has_trace,
        the species' bounds of every step ([step, 6]), their diffusivities D
        and partition coefficients K ([step, species]) and `marked`, the steps
        it must hand back to after_step and recorded whatever their figures
        (full checks, checkpoints). None when after_step, recorded or the
        monitor are not this package's own: the engine then calls after_step
        after every step."""
        if (type(self).after_step is not RunHooks.after_step or type(self).recorded is not RunHooks.recorded
                or type(self.monitor) is not health.Monitor):
            return None
        steps = self.model.steps
        marked = np.zeros(steps + 1, dtype=np.int64)
        marked[[j for j in range(1, steps + 1) if j in self.full or self._checkpoint_due(j)]] = 1
        has_trace = self.D is not None and self.D.shape[1] > 0
        ntr = self.D.shape[1] if has_trace else 0

        def table(a, shape):
            return np.ascontiguousarray(a if has_trace else np.zeros(shape), dtype=np.float64)
        return dict(self.monitor.cheap_path(), min_radius=self.min_radius, has_trace=has_trace, marked=marked,
                    bounds=table(self._bounds, (0, 6)), D=table(self.D, (0, ntr)),
                    K=table(self.model.Kd if has_trace else None, (0, ntr)))

    def write(self, raw):
        """A checkpoint of the record raw (and the monitor now) in the folder."""
        if self.folder is not None:
            write(self.folder, raw, self.cfg, self.monitor)


def write(folder, raw, cfg, monitor=None):
    """DIR/checkpoint.npz of a RawResult, its config and the monitor's state."""
    arrays = {name: np.asarray(getattr(raw, name)) for name in _RAW_ARRAYS if getattr(raw, name) is not None}
    arrays["steps_done"] = np.array(raw.steps_done)
    arrays["config"] = np.array(cfg.to_toml())
    arrays["format"] = np.array(FORMAT)
    if monitor is not None:
        state = monitor.state()
        for name, value in state["arrays"].items():
            arrays["monitor_" + name] = value
        arrays["monitor_json"] = np.array(json.dumps(state["values"]))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, FILE)
    tmp = path + ".tmp.npz"
    np.savez(tmp, **arrays)
    os.replace(tmp, path)
    return path


class Checkpoint:
    """A checkpoint read back: config (TOML text), the record's arrays, the monitor's state."""

    def __init__(self, arrays):
        self.arrays = arrays
        self.config_toml = str(arrays["config"])
        self.steps_done = int(arrays["steps_done"])

    def raw(self, model):
        """The RawResult of the checkpoint, for the model rebuilt from its config."""
        a = self.arrays
        fields = {name: a[name] for name in _RAW_ARRAYS if name in a}
        return RawResult(model=model, steps_done=self.steps_done, **fields)

    def restore_monitor(self, monitor):
        values = json.loads(str(self.arrays["monitor_json"]))
        arrays = {k[len("monitor_"):]: v for k, v in self.arrays.items()
                  if k.startswith("monitor_") and k != "monitor_json"}
        monitor.restore({"values": values, "arrays": arrays})


def load(folder):
    """The checkpoint in a folder (ConfigError, exit 2, when there is none)."""
    path = os.path.join(os.fspath(folder), FILE)
    try:
        with np.load(path, allow_pickle=False) as f:
            arrays = {k: f[k] for k in f.files}
    except (OSError, ValueError) as e:
        raise ConfigError("--resume %s: no readable checkpoint there (%s)" % (folder, e)) from None
    if int(arrays.get("format", -1)) != FORMAT:
        raise ConfigError("--resume %s: %s is of another format" % (folder, path))
    return Checkpoint(arrays)


def toml_dict(text):
    """The nested dict of a checkpoint's config text."""
    from .config import tomllib

    return tomllib.loads(text)


# What a resumed run may change: nothing its steps depend on.
RESUMABLE = ("health.", "checkpoint.", "output.")


def resumed_config(saved, given, folder):
    """The config a resumed run goes on with: the checkpoint's, or the one
    given when it differs only in RESUMABLE sections (ConfigError naming
    the first other field that differs)."""
    if given is None:
        return saved
    from .config import Config, load_config

    cfg = given if isinstance(given, Config) else load_config(given)
    for key in saved.keys():
        if not key.startswith(RESUMABLE) and cfg[key] != saved[key]:
            raise ConfigError("--resume %s: %s = %s differs from the checkpoint's %s; a resumed run can change "
                              "only the [health], [checkpoint] and [output] sections"
                              % (folder, key, cfg[key], saved[key]))
    return cfg


def remove(folder):
    """Deletes the folder's checkpoint (a finished run needs none)."""
    try:
        os.remove(os.path.join(os.fspath(folder), FILE))
    except FileNotFoundError:
        pass
