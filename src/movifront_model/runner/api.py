"""``run``: one model run from a config to a Dataset (and, given a folder, its files)."""
import contextlib
import datetime
import os
import tempfile
import time

import numpy as np

from .. import engine, problem, properties
from ..config import Config, load_config
from ..config.schema import bound_text
from ..errors import ConfigError, HealthCheckFailed, OutputError, RunStopped
from ..health import check_start
from ..health.plausible import unit_slips
from ..output import checkpoint, folder, results
from ..output import plots as figures
from ..output.painter import Painter
from ..output.progress import ProgressBar
from . import errorest, remedies
from .hooks import RunHooks


def check_output(out):
    """Creates the output folder if needed and makes sure a file can be written there.

    Raises OutputError naming the folder; called before the first step, so a
    bad folder never costs a run.
    """
    out = os.fspath(out)
    try:
        os.makedirs(out, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".write-test-", dir=out)
        os.close(fd)
        os.remove(probe)
    except OSError as e:
        raise OutputError("output folder %s is not writable: %s" % (out, e.strerror or e)) from None
    return out


def _same_folder(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_temperatures(cfg):
    """Temperatures (K) at which the property set is checked: the path's points
    with the offset, and evenly between its lowest and highest."""
    temps = np.array([p[1] for p in problem.path_points(cfg)]) + cfg["path.offset"]
    return np.unique(np.concatenate([temps, np.linspace(temps.min(), temps.max(), 5)]))


def check_output_size(cfg, path, ntr):
    """Refuses (ConfigError, before anything of the run is made) a run whose
    saved output (results.output_bytes) would exceed output.max_bytes;
    returns its estimate, bytes."""
    steps = problem.step_count(cfg, path)
    saved = problem.saved_count(steps, cfg["output.save_every"])
    n, P = cfg["grid.n"], len(cfg["sensitivity.parameters"])
    size = results.output_bytes(steps, saved, n, ntr, P)
    if size > cfg["output.max_bytes"]:
        raise ConfigError("output.max_bytes = %s: the run would save about %s (%d saved steps (output.save_every) x "
                          "%d points (grid.n) x (1 + %d species) x (1 + %d sensitivity.parameters) doubles, and the "
                          "time series of its %d steps (%s)); save fewer steps, or raise output.max_bytes to ask "
                          "for it" % (bound_text(cfg["output.max_bytes"]), results.size_text(size), saved, n, ntr, P,
                                      steps, "time.dt" if cfg["time.dt"] > 0.0 else "time.steps"))
    return size


def prepare(config):
    """(Config, PropertySet, Model) of a config, everything checked; no step taken."""
    cfg = config if isinstance(config, Config) else load_config(config)
    pset = properties.check(properties.load(cfg["properties"]), check_temperatures(cfg), cfg["melt.water"])
    path = problem.make_path(cfg)
    problem.check_steps(cfg, path)
    check_output_size(cfg, path, len(pset.species))
    model = problem.build(cfg, pset)
    check_start(cfg, float(model.T[0]))
    return cfg, pset, model


def _rerun(cfg):
    """The run of a config without output, progress or checkpoints (what remedies.checked makes)."""
    cfg, _, model = prepare(cfg)
    engine.load(cfg["engine"]).run_model(model, hooks=RunHooks(model, cfg))


def run(config=None, *, out=None, plots=None, progress=None, command_line=None, resume=None,
        estimate_error=False, overwrite=False):
    """Runs the model of a config and returns its results as an xarray Dataset.

    config: anything load_config takes (None for the default, a TOML path, a
    dict, a Config). out: a folder for run.nc (and the figures when plots,
    default the config's output.plots; plots may also be the function
    draw(ds, folder) that draws them; an output.painter.Painter, the
    command's, is given the Dataset before run.nc is written and draws
    while it is);
    None writes nothing. progress:
    True for a progress bar on stderr (output.progress.ProgressBar), or
    progress(k, steps, t, Xs) after every step (the native engine calls one
    with a number attribute `every`, as the command's ProgressBar, at most
    once in that many seconds and after the last step). command_line:
    recorded in the results. Everything is checked before the first step (ConfigError,
    PropertySetError, DataError, OutputError); a run that stops after it
    started raises a RunStopped subclass whose ``dataset`` holds the results
    up to the last good step, written to out as well.

    Every step passes the health checks of the config's [health] section;
    a check that stops the run offers only remedies a whole run was made
    with and passed (runner.remedies);
    with out, a checkpoint is written every checkpoint.every steps and when
    the run stops, and removed when it ends. resume: a folder holding a
    checkpoint; the run continues from it with its config (a config given
    too may change only the [health], [checkpoint] and [output] sections)
    and writes into it unless out says otherwise. estimate_error: also
    runs the config at half the steps and on the coarse grid and records the
    discretisation error estimate (runner.errorest) in the Dataset.
    overwrite: an out folder holding an earlier result (run.nc, figures, a
    fit's or a sweep's files) is refused (OutputError) unless overwrite,
    which removes that result before the first step (output.folder); the
    folder a run resumes in is its own and needs none.

    Values the config allows but that look like a unit slip (a melt below
    ~900 K, a diffusivity above ~1e-8 m^2/s: health.plausible) are warned
    about, one line each, in the Dataset's ``plausibility_warnings``.
    """
    bar = None
    if progress is True:
        progress = bar = ProgressBar()
    elif progress is False:
        progress = None
    # The output folder is this run's alone while it writes there.
    with contextlib.ExitStack() as held:
        saved = None
        if resume is not None:
            saved = checkpoint.load(resume)
            config = checkpoint.resumed_config(saved.config(), config, resume)
            out = resume if out is None else out
        cfg, pset, model = prepare(config)
        slips = unit_slips(cfg, model, check_temperatures(cfg))
        if out is not None:
            out = check_output(out)
            held.enter_context(folder.Lock(out))
            if resume is not None and _same_folder(out, resume):
                # The stopped run's files go (a figure the resumed run does not
                # redraw would be stale), its checkpoint stays until the run ends.
                folder.claim(out, overwrite, keep=folder.RUN_FILES)
                folder.replace(out, keep=(checkpoint.FILE,))
            else:
                folder.claim(out, overwrite)
        plots = cfg["output.plots"] if plots is None else plots
        draw = plots if callable(plots) else figures.write_all if plots else None
        started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        start = time.perf_counter()
        hooks = RunHooks(model, cfg, folder=out)
        raw0 = None
        if saved is not None:
            saved.check_inputs(model, resume)
            raw0 = saved.raw(model)
            saved.restore_monitor(hooks.monitor)
        stop = None
        used = cfg["engine"]
        try:
            raw = engine.load(used).run_model(model, progress=progress, hooks=hooks, resume=raw0)
        except RunStopped as e:
            stop, raw = e, e.raw
            hooks.write(raw)
            stop = remedies.checked(cfg, stop, _rerun)
        finally:
            if bar is not None:
                bar.close()
        ds = _dataset(raw, cfg, pset, model, hooks, slips, stop, used, started, time.perf_counter() - start,
                      command_line or "")
        if estimate_error and stop is None:
            ds.attrs.update(errorest.estimate(cfg, ds, run))
        if out is not None:
            if isinstance(draw, Painter):
                draw.start(ds, out)  # its child draws the figures while run.nc is written
            results.write(ds, os.path.join(out, "run.nc"))
            if draw is not None:
                draw(ds, out)
            if stop is None:
                checkpoint.remove(out)
        if stop is not None:
            stop.dataset = ds
            raise stop
        return ds


def _dataset(raw, cfg, pset, model, hooks, slips, stop, used, started, run_time_s, command_line):
    """The Dataset of a run's records, with its health figures, warnings and stop in its attributes."""
    ds = results.to_dataset(raw, cfg, pset, started=started, run_time_s=run_time_s, command_line=command_line,
                            status="ok" if stop is None else stop.cause, message="" if stop is None else str(stop))
    ds.attrs.update(hooks.monitor.attributes())
    ds.attrs["engine"] = used
    if slips:
        ds.attrs["plausibility_warnings"] = "\n".join(slips)
    ds.attrs["output_bytes_estimate"] = results.model_output_bytes(model)
    finding = stop.finding if isinstance(stop, HealthCheckFailed) else None
    if finding is not None:
        ds.attrs.update({"health_failed": finding.check, "health_failed_step": int(finding.step),
                         "health_failed_value": float(finding.value)})
    return ds


class Evaluation:
    """A run made by run_records: its config, (checked) property set, Model
    and the engine's records ``raw``; ``dataset()`` gives the Dataset run()
    returns for the same config (no folder, no command line)."""

    def __init__(self, cfg, pset, model, raw, hooks, slips, started, run_time_s):
        self.cfg, self.pset, self.model, self.raw = cfg, pset, model, raw
        self._hooks, self._slips, self._started, self._run_time_s = hooks, slips, started, run_time_s
        self._ds = None

    def dataset(self):
        if self._ds is None:
            self._ds = _dataset(self.raw, self.cfg, self.pset, self.model, self._hooks, self._slips, None,
                                self.cfg["engine"], self._started, self._run_time_s, "")
        return self._ds


def run_records(config, reuse=None):
    """A run of a config kept as the engine's records (an Evaluation), for
    studies that read a few of its figures and make many runs: no Dataset is
    made unless asked for. The checks and health checks are run()'s; a run
    that stops raises its RunStopped (with ``raw``, no ``dataset``).

    reuse: an earlier Evaluation. When its config differs from this one only
    in the property set's law parameters (species.NAME values), its Model's
    main-species part is reused and only the trace species' part made again
    (problem.rebuild): the same Model, value for value, without building
    the rest again.
    """
    cfg = config if isinstance(config, Config) else load_config(config)
    model = None
    if reuse is not None and problem.only_trace_laws_differ(reuse.cfg, cfg):
        pset = reuse.pset
        model = problem.rebuild(reuse.model, cfg, pset)
    if model is None:
        cfg, pset, model = prepare(cfg)
    slips = unit_slips(cfg, model, check_temperatures(cfg))
    started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    start = time.perf_counter()
    hooks = RunHooks(model, cfg)
    raw = engine.load(cfg["engine"]).run_model(model, hooks=hooks)
    return Evaluation(cfg, pset, model, raw, hooks, slips, started, time.perf_counter() - start)
