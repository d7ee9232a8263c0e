"""One run of a sweep, in a Dask worker: the shipped files landed on the
worker's machine, the run, and its record (the per-run quantities a sweep
keeps, with its status and message).
"""
import os
import stat
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from ... import properties
from ...compat import package_version
from ...errors import ConfigError, MovifrontError, RunStopped, ShippedFileError
from ...runner import run
from .collect import Group, Row
from .plan import hash_bytes


#: Folder (under the worker's temporary directory) where shipped files land,
#: one subfolder per content hash so runs of different files never collide.
SHIPPED_DIR = "movifront-shipped"


#: Status of a run stopped at its time limit.
TIMED_OUT = "timed-out"


def time_limit(config):
    """The default time limit of one run (a Config), in seconds: a minute
    plus 100 us per grid node and time step, some 70 times what a run takes
    on one core of a current machine (the default config, 201 nodes x 3000
    steps, runs in under a second and gets two minutes)."""
    return 60.0 + 1e-4 * float(config["grid.n"]) * float(config["time.steps"])


def _set_dotted(tree, key, value):
    *path, leaf = key.split(".")
    for part in path:
        tree = tree.setdefault(part, {})
    tree[leaf] = value


def shipped_folder():
    """This user's private folder for shipped files under the machine's
    temporary folder (mode 0700), made when missing. A folder of that name
    that is not a directory of this user's, private to it, is refused: files
    another user could have put there are never imported."""
    folder = Path(tempfile.gettempdir()) / ("%s-%d" % (SHIPPED_DIR, os.getuid()))
    try:
        folder.mkdir(mode=0o700)
    except FileExistsError:
        pass
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise ShippedFileError("%s is not a private folder of this user (mode %o, owner %d); the sweep does not "
                               "import files from it" % (folder, stat.S_IMODE(st.st_mode), st.st_uid))
    return folder


def _land(shipped):
    """Writes each shipped file once into this user's private folder (under
    its content hash) and returns {field: local path}. The hash is checked to
    be a SHA-256 in hex and the name a plain file name; the bytes shipped and
    a file already there are each checked against the hash, and a file that
    does not match is written anew."""
    local = {}
    base = None
    for key, (name, digest, data) in shipped.items():
        if not (isinstance(digest, str) and len(digest) == 64 and all(c in "0123456789abcdef" for c in digest)):
            raise ShippedFileError("%s: the shipped file's hash %r is not a SHA-256 in hex" % (key, digest))
        if not name or name != os.path.basename(name) or name in (".", ".."):
            raise ShippedFileError("%s: the shipped file's name %r is not a plain file name" % (key, name))
        if hash_bytes(data) != digest:
            raise ShippedFileError("%s: the shipped bytes of %s do not match their hash" % (key, name))
        base = shipped_folder() if base is None else base
        folder = base / digest
        path = folder / name
        if not (path.is_file() and not path.is_symlink() and hash_bytes(path.read_bytes()) == digest):
            folder.mkdir(mode=0o700, exist_ok=True)
            tmp = folder / (".%s.%d.%d" % (name, os.getpid(), threading.get_ident()))
            tmp.write_bytes(data)
            os.replace(tmp, path)
        local[key] = str(path)
    return local


def _announce(topic, run_ids):
    """Tells the client that these runs (a batch, run one after the other)
    start here, and this worker's address; returns the worker's address.

    The event goes to the scheduler by a call that returns once it is logged
    there, so it is known even if this process dies a moment later (the
    worker's own event stream is sent in batches and could be lost with it).
    """
    try:
        from distributed import get_client, get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return ""
    get_client().log_event(topic, {"runs": run_ids, "worker": worker.address})
    return worker.address


def _last_good(values):
    finite = np.flatnonzero(np.isfinite(values))
    return int(finite[-1]) if finite.size else None


def _summary(ds):
    """The per-run quantities a sweep keeps, from one run's Dataset (whole or
    stopped: then its last good step), as ({name: (dims, array, attrs)},
    coords): plain arrays, which cost a fraction of building a Dataset
    variable by variable."""
    variables = {}

    def put(name, data, dims, units, long_name):
        variables[name] = (dims, np.asarray(data), {"units": units, "long_name": long_name})

    # Variables read as such (not as DataArrays): the same values, far cheaper.
    var = ds.variables
    front = np.asarray(var["front_radius"].values, dtype=float)
    last = _last_good(front)
    species = var["rim"].dims[-1]
    names = np.asarray(var[species].values)
    coords = {species: ((species,), names.astype(str) if names.dtype.kind == "O" else names, {})}
    nan_rim = np.full(ds.sizes[species], np.nan)
    if last is None:
        rim_last = rim_first = nan_rim
        at = {"time": np.nan, "temperature": np.nan, "front_radius": np.nan, "cell_radius": np.nan}
    else:
        at = {name: float(var[name].values[last])
              for name in ("time", "temperature", "front_radius", "cell_radius")}
        rim = np.asarray(var["rim"].values, dtype=float)[: last + 1]
        good = np.flatnonzero(np.all(np.isfinite(rim), axis=1))
        rim_last = rim[good[-1]] if good.size else nan_rim
        rim_first = rim[good[0]] if good.size else nan_rim
    put("final_time", at["time"], (), "s", "time of the last step done")
    put("final_temperature", at["temperature"], (), "K", "temperature at the last step done")
    put("final_front_radius", at["front_radius"], (), "um", "crystal radius at the last step done")
    put("final_cell_radius", at["cell_radius"], (), "um", "melt cell radius at the last step done")
    put("steps_done", -1 if last is None else last, (), "1", "number of steps done")
    iters = np.asarray(var["newton_iterations"].values, dtype=float)
    put("newton_iterations_total", float(np.nansum(iters)), (), "1", "Newton iterations of the whole run")
    put("final_rim", rim_last, (species,), var["rim"].attrs.get("units", "1"),
        "rim composition of the last step (Kd times melt at the front)")
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = rim_last / rim_first
    put("rim_ratio", ratio, (species,), "1", "rim composition of the last step over that of the first")
    put("run_time_s", float(ds.attrs.get("run_time_s", np.nan)), (), "s", "wall time of the run")
    for name, value in ds.attrs.items():
        if name.startswith("health_") and isinstance(value, (int, float, np.number)) \
                and not isinstance(value, bool):
            put(name, float(value), (), "1", "health figure %s of the run" % name[len("health_"):])
    return variables, coords


def summarise(ds):
    """The per-run quantities a sweep keeps, from one run's Dataset (whole or
    stopped: then its last good step), as a Dataset."""
    variables, coords = _summary(ds)
    return Row(variables, coords, {}).dataset()


def _profiles(ds):
    """The run's own variables for a sweep file: every dimension but species
    and parameter becomes a position (``time`` -> ``time_index``, ...), and the
    coordinates become variables, so runs of different grids or step counts
    stack along ``run``."""
    import xarray as xr

    keep = {"species", "parameter"}
    rename = {d: d + "_index" for d in ds.dims if d not in keep}
    out = {}
    for name, var in list(ds.variables.items()):
        if name in keep:
            continue
        out[name] = xr.Variable(tuple(rename.get(d, d) for d in var.dims), var.values, var.attrs)
    coords = {k: ds[k].values for k in keep if k in ds.coords}
    return xr.Dataset(out, coords=coords)


class _Deadline:
    """A run's time limit, as the engines' progress callback: past the
    limit it interrupts the run the way Ctrl-C would, so the run stops with
    its results up to the last step done. Called at most every ``every``
    seconds; it only reads the clock, so the results do not change."""

    every = 0.5

    def __init__(self, seconds):
        self.seconds = seconds
        self.at = time.monotonic() + seconds
        self.passed = False

    def __call__(self, k, steps, *_):
        if k < steps and time.monotonic() > self.at:  # a run done is never stopped
            self.passed = True
            raise KeyboardInterrupt


def _record(run_id, config, shipped, profiles, time_limit, worker):
    """Runs one config (a nested dict) and returns its record as a Row, with
    attributes status, message and worker. Model errors are recorded;
    anything else is a fault of this program and propagates."""
    started = time.perf_counter()
    ds, status, message = None, "ok", ""
    deadline = _Deadline(time_limit) if time_limit else None
    try:
        for key, path in _land(shipped).items():
            _set_dotted(config, key, path)
        # A failed run's remedies would cost up to some thirty reruns each.
        ds = run(config, progress=deadline, check_remedies=False)
    except RunStopped as exc:
        ds, status, message = exc.dataset, str(getattr(exc, "cause", "") or type(exc).__name__), str(exc)
        if deadline is not None and deadline.passed:
            status = TIMED_OUT
            message = "stopped at its time limit of %g s (%s)" % (deadline.seconds, exc)
    except ConfigError as exc:
        status, message = "invalid", str(exc)
    except MovifrontError as exc:
        status, message = type(exc).__name__, str(exc)
    if ds is None:
        row = Row({}, {}, {})
    elif profiles:
        row = Row.of(summarise(ds).merge(_profiles(ds)))
    else:
        row = Row(*_summary(ds), {})
    row.variables["task_time_s"] = ((), np.asarray(time.perf_counter() - started), {
        "units": "s", "long_name": "wall time of the run in its worker, with the sweep's work around it"})
    row.attrs.update(status=status, message=message, worker=worker)
    return row


def execute(run_id, config, shipped, profiles=False, topic=None, time_limit=None):
    """Runs one config (a nested dict) and returns its record, an
    xarray Dataset with attributes status, message and worker. Model errors
    are recorded; anything else is a fault of this program and propagates.
    time_limit: seconds after which the run stops as ``timed-out`` (with
    its results so far)."""
    worker = _announce(topic, [run_id]) if topic else ""
    return _record(run_id, config, shipped, profiles, time_limit, worker).dataset()


class _Watch:
    """While a batch of runs goes on: a thread that tells the client which
    run of the batch is going on once it has taken longer than ``after``
    seconds (so that the client times a hung run from its own start). Runs
    that end sooner, nearly all of a batch's, cost no message."""

    after = 0.5

    def __init__(self, topic, worker):
        from distributed import get_worker

        self.topic, self.worker, self.dask_worker = topic, worker, get_worker()
        self.current = None          # (run id, perf_counter at its start)
        self.told = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        w = self.dask_worker
        while not self.stop.wait(self.after / 2):
            current = self.current
            if current is not None and current != self.told and time.perf_counter() - current[1] > self.after:
                self.told = current
                w.log_event(self.topic, {"run": current[0], "worker": self.worker,
                                         "running_s": time.perf_counter() - current[1]})

    def close(self):
        self.stop.set()


def _config(base, changes):
    """A run's config: the base config (nested dicts) with its swept fields
    set (dotted keys); the base's tables are copied, never changed."""
    def copy(tree):
        return {k: copy(v) if isinstance(v, dict) else v for k, v in tree.items()}

    config = copy(base)
    for key, value in changes.items():
        _set_dotted(config, key, value)
    return config


def execute_batch(run_ids, base, changes, shipped, profiles=False, topic=None, time_limits=None):
    """Runs the configs (the base config, nested dicts, with each run's
    changes, {dotted key: value}) one after the other in one Dask task and
    returns their records as Groups: a batch of short runs costs the
    scheduler and the client one task, and one copy of the base config,
    instead of one per run. The batch is announced once when it starts;
    each run keeps its own time limit."""
    time_limits = time_limits or [None] * len(run_ids)
    worker = _announce(topic, list(run_ids)) if topic else ""
    watch = _Watch(topic, worker) if topic and worker and len(run_ids) > 1 else None
    rows = []
    try:
        for i, change, files, limit in zip(run_ids, changes, shipped, time_limits):
            if watch is not None:
                watch.current = (i, time.perf_counter())
            rows.append(_record(i, _config(base, change), files, profiles, limit, worker))
    finally:
        if watch is not None:
            watch.close()
    return Group.of_rows(run_ids, rows)


#: Key of check_worker's answer that holds the worker's package version.
VERSION_KEY = ":version"


def check_worker(modules):
    """On a worker: loads each dotted property module as a run would;
    returns {module: error text} for those that fail, and the package's
    version under VERSION_KEY."""
    failed = {VERSION_KEY: package_version()}
    for name in modules:
        try:
            properties.load(name)
        except Exception as exc:
            failed[name] = "%s: %s" % (type(exc).__name__, exc)
    return failed
