"""``run``: one model run from a config to a Dataset (and, given a folder, its files)."""
import datetime
import os
import tempfile
import time

import numpy as np

from . import engine, properties, results, scenario
from .config import Config, load_config
from .errors import OutputError, RunStopped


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


def check_temperatures(cfg):
    """Temperatures (K) at which the property set is checked: the path's points
    with the offset, and evenly between its lowest and highest."""
    temps = np.array([p[1] for p in scenario.path_points(cfg)]) + cfg["path.offset"]
    return np.unique(np.concatenate([temps, np.linspace(temps.min(), temps.max(), 5)]))


def prepare(config):
    """(Config, PropertySet, Model) of a config, everything checked; no step taken."""
    cfg = config if isinstance(config, Config) else load_config(config)
    pset = properties.load(cfg["properties"])
    properties.check(pset, check_temperatures(cfg), cfg["melt.water"])
    return cfg, pset, scenario.build(cfg, pset)


def run(config=None, *, out=None, plots=None, progress=None, command_line=None):
    """Runs the model of a config and returns its results as an xarray Dataset.

    config: anything load_config takes (None for the default, a TOML path, a
    dict, a Config). out: a folder for run.nc (and the figures when plots,
    default the config's output.plots); None writes nothing. progress:
    progress(k, steps, t, Xs) after every step. command_line: recorded in the
    results. Everything is checked before the first step (ConfigError,
    PropertySetError, DataError, OutputError); a run that stops after it
    started raises a RunStopped subclass whose ``dataset`` holds the results
    up to the last good step, written to out as well.
    """
    cfg, pset, model = prepare(config)
    if out is not None:
        out = check_output(out)
    plots = cfg["output.plots"] if plots is None else bool(plots)
    started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    start = time.perf_counter()
    stop = None
    try:
        raw = engine.run_model(model, progress=progress)
    except RunStopped as e:
        stop, raw = e, e.raw
    ds = results.to_dataset(raw, cfg, pset, started=started, run_time_s=time.perf_counter() - start,
                            command_line=command_line or "", status="ok" if stop is None else stop.cause,
                            message="" if stop is None else str(stop))
    if out is not None:
        results.write(ds, os.path.join(out, "run.nc"))
        if plots:
            from . import plots as figures
            figures.write_all(ds, out)
    if stop is not None:
        stop.dataset = ds
        raise stop
    return ds
