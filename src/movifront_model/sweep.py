"""Sweeps and ensembles: many runs of one config, spread over Dask workers.

A sweep varies config fields over a Cartesian grid (``KEY=lo:hi:count``,
``KEY=lo:hi:count:log``, ``KEY=a,b,c``) and/or draws them at random
(``KEY=normal:MEAN:SD``, ``KEY=lognormal:MEDIAN:SIGMA``, ``KEY=uniform:LO:HI``)
for ``samples`` Monte Carlo members. Every run calls :func:`run` inside a
worker process of a dask.distributed cluster: a LocalCluster on this machine by
default, or any running cluster given by its scheduler address or file.

The random values are drawn once, on the client, from one seed, before any
run is handed out: the ensemble is the same whatever the number of workers
and whatever order the runs finish in. Sample ``s`` uses the same draw at
every grid point.

Results are kept on the client, one small record file per finished run
under ``DIR/runs/``, written as each run arrives (so a crash or Ctrl-C loses
no finished run), and gathered into ``DIR/sweep.nc``. The same command on the
same folder resumes: a run whose record was made from the same config, values
and property file is not run again. A run that stops (a failed health check, no convergence, a physics
event, an invalid sampled value) is recorded with its status and message and
the sweep goes on.
"""
import contextlib
import hashlib
import itertools
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

from .config import _flatten, _resolve_files, load_config, looks_like_file
from .errors import ConfigError, MovifrontError, OutputError, PropertySetError, RunStopped

#: The distributions of a Monte Carlo field and the names of their two numbers.
DISTRIBUTIONS = {
    "normal": ("mean", "sd"),
    "lognormal": ("median", "sigma"),
    "uniform": ("low", "high"),
}

#: Folder (under the worker's temporary directory) where shipped files land,
#: one subfolder per content hash so runs of different files never collide.
SHIPPED_DIR = "movifront-shipped"


class DependencyMissing(MovifrontError):
    """An optional dependency that this command needs is not installed."""

    exit_status = 2


class ClusterError(MovifrontError):
    """The Dask cluster cannot be reached or cannot run the sweep."""

    exit_status = 2


class RunsFailed(MovifrontError):
    """The sweep finished but some of its runs did not end well."""

    exit_status = 1


def _require_distributed():
    try:
        import distributed
    except ImportError as exc:
        raise DependencyMissing(
            "sweeps run on dask.distributed, which is not installed (%s); "
            "install the extra: pip install 'movifront[sweep]'" % exc) from None
    return distributed


# ---------------------------------------------------------------------------
# What varies
# ---------------------------------------------------------------------------

def _value(word):
    """A value written as TOML; a bare word that is not TOML is a string."""
    try:
        return tomllib.loads("v = " + word)["v"]
    except tomllib.TOMLDecodeError:
        return word.strip()


def _number(word, what):
    v = _value(word)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ValueError("%s must be a number, got %r" % (what, word))
    return v


def _split_top(text):
    """Splits at the commas outside brackets, so array values stay whole."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


class Axis:
    """One varied field: grid values, or a distribution that samples draw from."""

    def __init__(self, key, given, values=None, distribution=None, params=None, log=False):
        self.key, self.given = key, given
        self.values = values
        self.distribution, self.params = distribution, params
        self.log = log

    @property
    def random(self):
        return self.distribution is not None

    def draw(self, rng, n):
        a, b = self.params
        if self.distribution == "normal":
            x = rng.normal(a, b, n)
        elif self.distribution == "lognormal":
            x = a * np.exp(rng.normal(0.0, b, n))
        else:
            x = rng.uniform(a, b, n)
        return [float(v) for v in x]

    def describe(self):
        return self.given if isinstance(self.given, str) else json.dumps(self.given)


def parse_vary(item, given=None):
    """An Axis from "KEY=VALUES" (or from KEY and VALUES apart, as a config's
    [sweep.vary] table gives them; VALUES may then be a list of values).

    VALUES is ``lo:hi:count`` (evenly spaced), ``lo:hi:count:log`` (evenly
    spaced logarithms), ``a,b,c`` (the values, each read as TOML),
    ``normal:MEAN:SD``, ``lognormal:MEDIAN:SIGMA`` (the median times
    exp(SIGMA * standard normal)) or ``uniform:LOW:HIGH``.
    """
    if given is None:
        key, sep, given = str(item).partition("=")
        if not sep or not key.strip() or not given.strip():
            raise ConfigError("--vary %r: expected KEY=VALUES, e.g. path.offset=-20:20:5" % (item,))
    else:
        key = item
    key = key.strip()
    if isinstance(given, (list, tuple)):
        if not given:
            raise ConfigError("vary %s: the list of values is empty" % key)
        return Axis(key, list(given), values=list(given))
    if not isinstance(given, str):
        return Axis(key, given, values=[given])
    text = given.strip()
    head, _, rest = text.partition(":")
    try:
        if head in DISTRIBUTIONS:
            words = rest.split(":")
            names = DISTRIBUTIONS[head]
            if len(words) != 2:
                raise ValueError("%s takes %s and %s: %s:%s:%s" % ((head,) + names + (head,) + names))
            a, b = (float(_number(w, n)) for w, n in zip(words, names))
            if head == "uniform" and not b > a:
                raise ValueError("uniform needs low < high")
            if head != "uniform" and not b > 0.0:
                raise ValueError("%s needs %s > 0" % (head, names[1]))
            if head == "lognormal" and not a > 0.0:
                raise ValueError("lognormal needs median > 0")
            return Axis(key, text, distribution=head, params=(a, b))
        if ":" in text and not text.startswith(("[", "{", '"', "'")):
            words = text.split(":")
            log = words[-1].strip() == "log"
            if log:
                words = words[:-1]
            if len(words) != 3:
                raise ValueError("a range is lo:hi:count or lo:hi:count:log")
            lo, hi = _number(words[0], "lo"), _number(words[1], "hi")
            count = _number(words[2], "count")
            if not isinstance(count, int) or count < 1:
                raise ValueError("count must be a whole number >= 1")
            if log:
                if not (lo > 0 and hi > 0):
                    raise ValueError("a log range needs lo > 0 and hi > 0")
                values = [float(v) for v in np.geomspace(lo, hi, count)]
            else:
                values = [float(v) for v in np.linspace(lo, hi, count)]
                step_int = count == 1 or (hi - lo) % (count - 1) == 0
                if isinstance(lo, int) and isinstance(hi, int) and step_int:
                    values = [int(round(v)) for v in values]
            return Axis(key, text, values=values, log=log)
        return Axis(key, text, values=[_value(w) for w in _split_top(text)])
    except ValueError as exc:
        raise ConfigError("vary %s=%s: %s" % (key, text, exc)) from None


def _hash_bytes(data):
    return hashlib.sha256(data).hexdigest()


class Plan:
    """Every run of a sweep: its id, its swept values and its config.

    Grid axes combine as a Cartesian product (the first axis varies slowest);
    with random axes each grid point is run for every sample, and sample s
    takes the same draw at every grid point. The draws come from one
    numpy Generator seeded with ``seed``, taken in the order the random
    axes are given, so one seed fixes the whole ensemble.
    """

    def __init__(self, base, axes, samples=None, seed=None):
        self.base = base
        self.axes = list(axes)
        known = set(base.keys())
        seen = set()
        for axis in self.axes:
            if axis.key not in known:
                import difflib
                near = difflib.get_close_matches(axis.key, sorted(known), n=1)
                hint = " (did you mean %s?)" % near[0] if near else ""
                raise ConfigError("vary %s: no such config field%s" % (axis.key, hint))
            if axis.key in seen:
                raise ConfigError("vary %s: given twice" % axis.key)
            seen.add(axis.key)
        self.grid = [a for a in self.axes if not a.random]
        self.random = [a for a in self.axes if a.random]
        if not self.axes:
            raise ConfigError("a sweep needs at least one --vary KEY=VALUES")
        if self.random and samples is None:
            raise ConfigError("vary %s: a distribution needs --samples N" % self.random[0].key)
        if samples is not None:
            if isinstance(samples, bool) or not isinstance(samples, int) or samples < 1:
                raise ConfigError("samples: must be a whole number >= 1, got %r" % (samples,))
            if not self.random:
                raise ConfigError("samples: %d given, but no field has a distribution "
                                  "(e.g. main.D0=lognormal:1e-19:0.3)" % samples)
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or seed < 0):
            raise ConfigError("seed: must be a whole number >= 0, got %r" % (seed,))
        self.samples = samples
        self.seed = 0 if seed is None else seed
        # Each grid value alone must make a valid config: a typo in a value is
        # the user's to fix before anything runs. A whole number given for a
        # real field is taken as that real number.
        for axis in self.grid:
            if isinstance(base.get(axis.key), float):
                axis.values = [float(v) if isinstance(v, int) and not isinstance(v, bool) else v
                               for v in axis.values]
            for v in axis.values:
                base.replace({axis.key: v})
        rng = np.random.default_rng(self.seed)
        draws = [a.draw(rng, samples) for a in self.random]
        self.keys = [a.key for a in self.grid] + [a.key for a in self.random]
        self.values = []
        self.sample = []
        for point in itertools.product(*[a.values for a in self.grid]):
            for s in range(samples or 1):
                self.values.append(dict(zip(self.keys, list(point) + [d[s] for d in draws])))
                self.sample.append(s)
        self.base_toml = base.to_toml()

    def __len__(self):
        return len(self.values)

    def config(self, i):
        """The config of run i (raises ConfigError if its values are invalid)."""
        return self.base.replace(self.values[i])

    def describe(self):
        return {"vary": {a.key: a.describe() for a in self.axes},
                "samples": self.samples, "seed": self.seed}


# ---------------------------------------------------------------------------
# One run, in a worker
# ---------------------------------------------------------------------------

def _set_dotted(tree, key, value):
    *path, leaf = key.split(".")
    for part in path:
        tree = tree.setdefault(part, {})
    tree[leaf] = value


def _land(shipped):
    """Writes each shipped file once into this machine's temporary folder
    (under its content hash) and returns {field: local path}."""
    local = {}
    for key, (name, digest, data) in shipped.items():
        folder = Path(tempfile.gettempdir()) / SHIPPED_DIR / digest
        path = folder / name
        if not path.is_file():
            folder.mkdir(parents=True, exist_ok=True)
            tmp = folder / (".%s.%d.%d" % (name, os.getpid(), threading.get_ident()))
            tmp.write_bytes(data)
            os.replace(tmp, path)
        local[key] = str(path)
    return local


def _announce(topic, run_id):
    """Tells the client that this run starts here; returns the worker's address.

    The event goes to the scheduler by a call that returns once it is logged
    there, so it is known even if this process dies a moment later (the
    worker's own event stream is sent in batches and could be lost with it).
    """
    try:
        from distributed import get_client, get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return ""
    get_client().log_event(topic, {"run": run_id})
    return worker.address


def _last_good(values):
    finite = np.flatnonzero(np.isfinite(values))
    return int(finite[-1]) if finite.size else None


def summarise(ds):
    """The per-run quantities a sweep keeps, from one run's Dataset (whole or
    stopped: then its last good step)."""
    import xarray as xr

    out = xr.Dataset()

    def put(name, data, dims, units, long_name):
        out[name] = xr.Variable(dims, data, {"units": units, "long_name": long_name})

    front = np.asarray(ds["front_radius"].values, dtype=float)
    last = _last_good(front)
    species = ds["rim"].dims[-1]
    out = out.assign_coords({species: ds[species].values})
    nan_rim = np.full(ds.sizes[species], np.nan)
    if last is None:
        rim_last = rim_first = nan_rim
        at = {"time": np.nan, "temperature": np.nan, "front_radius": np.nan, "cell_radius": np.nan}
    else:
        at = {name: float(ds[name].values[last])
              for name in ("time", "temperature", "front_radius", "cell_radius")}
        rim = np.asarray(ds["rim"].values, dtype=float)[: last + 1]
        good = np.flatnonzero(np.all(np.isfinite(rim), axis=1))
        rim_last = rim[good[-1]] if good.size else nan_rim
        rim_first = rim[good[0]] if good.size else nan_rim
    put("final_time", at["time"], (), "s", "time of the last step done")
    put("final_temperature", at["temperature"], (), "K", "temperature at the last step done")
    put("final_front_radius", at["front_radius"], (), "um", "crystal radius at the last step done")
    put("final_cell_radius", at["cell_radius"], (), "um", "melt cell radius at the last step done")
    put("steps_done", -1 if last is None else last, (), "1", "number of steps done")
    iters = np.asarray(ds["newton_iterations"].values, dtype=float)
    put("newton_iterations_total", float(np.nansum(iters)), (), "1", "Newton iterations of the whole run")
    put("final_rim", rim_last, (species,), "1", "rim composition of the last step (Kd times melt at the front)")
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = rim_last / rim_first
    put("rim_ratio", ratio, (species,), "1", "rim composition of the last step over that of the first")
    put("run_time_s", float(ds.attrs.get("run_time_s", np.nan)), (), "s", "wall time of the run")
    for name, value in ds.attrs.items():
        if name.startswith("health_") and isinstance(value, (int, float, np.number)) \
                and not isinstance(value, bool):
            put(name, float(value), (), "1", "health figure %s of the run" % name[len("health_"):])
    return out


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


def execute(run_id, config, shipped, profiles=False, topic=None):
    """Runs one config (a nested dict) and returns its record, an
    xarray Dataset with attributes status, message and worker. Model errors
    are recorded; anything else is a fault of this program and propagates."""
    import xarray as xr

    import movifront_model

    started = time.perf_counter()
    worker = _announce(topic, run_id) if topic else ""
    for key, path in _land(shipped).items():
        _set_dotted(config, key, path)
    ds, status, message = None, "ok", ""
    try:
        ds = movifront_model.run(config)
    except RunStopped as exc:
        ds, status, message = exc.dataset, str(getattr(exc, "cause", "") or type(exc).__name__), str(exc)
    except ConfigError as exc:
        status, message = "invalid", str(exc)
    except MovifrontError as exc:
        status, message = type(exc).__name__, str(exc)
    record = summarise(ds) if ds is not None else xr.Dataset()
    if ds is not None and profiles:
        record = record.merge(_profiles(ds))
    record["task_time_s"] = xr.Variable((), time.perf_counter() - started, {
        "units": "s", "long_name": "wall time of the run in its worker, with the sweep's work around it"})
    record.attrs.update(status=status, message=message, worker=worker)
    return record


def check_worker(modules):
    """On a worker: loads each dotted property module as a run would;
    returns {module: error text} for those that fail."""
    failed = {}
    try:
        from . import properties
    except Exception as exc:  # any failure to import is reported, by name
        return {"movifront_model": "%s: %s" % (type(exc).__name__, exc)}
    for name in modules:
        try:
            properties.load(name)
        except Exception as exc:
            failed[name] = "%s: %s" % (type(exc).__name__, exc)
    return failed


# ---------------------------------------------------------------------------
# Results on the client
# ---------------------------------------------------------------------------

RUNS_DIR = "runs"
SWEEP_FILE = "sweep.nc"
FIGURE_FILE = "sweep.png"


def save_record(record, path):
    """A run's record as .npz: its arrays, with their dimensions and
    attributes (and the record's own attributes) as JSON beside them. Much
    cheaper than a netCDF file per run, which would make the client the
    bottleneck of a sweep of short runs."""
    arrays, meta = {}, {"variables": {}, "coords": [], "attrs": dict(record.attrs)}
    for i, (name, var) in enumerate(record.variables.items()):
        values = var.values
        if values.dtype.kind == "O":
            values = values.astype(str)
        arrays["v%d" % i] = values
        meta["variables"][name] = {"array": "v%d" % i, "dims": list(var.dims), "attrs": dict(var.attrs)}
        if name in record.coords:
            meta["coords"].append(name)
    arrays["meta"] = np.array(json.dumps(meta, default=_json_default))
    with open(path, "wb") as f:
        np.savez(f, **arrays)


def _json_default(v):
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, np.ndarray):
        return v.tolist()
    raise TypeError("%r cannot be kept in a run record" % (v,))


def load_record(path):
    import xarray as xr

    with np.load(path, allow_pickle=False) as z:
        meta = json.loads(str(z["meta"]))
        variables = {name: xr.Variable(m["dims"], z[m["array"]], m["attrs"])
                     for name, m in meta["variables"].items()}
    coords = {k: variables.pop(k) for k in meta["coords"]}
    return xr.Dataset(variables, coords=coords, attrs=meta["attrs"])


class Store:
    """One record file per finished run under DIR/runs/, each written whole
    to a temporary name and renamed, so a file that exists is complete."""

    def __init__(self, out):
        self.dir = Path(out)
        self.runs = self.dir / RUNS_DIR
        try:
            self.runs.mkdir(parents=True, exist_ok=True)
            probe = self.runs / (".probe.%d" % os.getpid())
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as exc:
            raise OutputError("output folder %s is not writable: %s" % (out, exc)) from None

    def path(self, i):
        return self.runs / ("run-%06d.npz" % i)

    def load(self, identities):
        """The records already finished for this plan; a record of another
        plan in the folder is refused, never mixed in."""
        done = {}
        for p in sorted(self.runs.glob("run-*.npz")):
            i = int(p.stem.split("-")[1])
            rec = load_record(p)
            if i >= len(identities) or rec.attrs.get("identity") != identities[i]:
                raise OutputError(
                    "%s holds results of another sweep (run %d has another config or other "
                    "values); choose another --out or remove %s" % (self.dir, i, self.runs))
            done[i] = rec
        return done

    def save(self, i, record):
        tmp = self.runs / (".run-%06d.%d.tmp" % (i, os.getpid()))
        save_record(record, tmp)
        os.replace(tmp, self.path(i))


def _coord_values(values):
    """A swept key's values as a coordinate: numbers stay numbers, anything
    else (strings, arrays) is kept as its TOML-like JSON text."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return np.asarray(values)
    if all(isinstance(v, str) for v in values):
        return np.asarray(values, dtype=object)
    return np.asarray([json.dumps(v) for v in values], dtype=object)


def _stack(records, n):
    """The records' variables stacked along a new ``run`` dimension; a run
    without a variable (not done, or stopped before its first step) or with
    shorter dimensions is filled with NaN (integer variables become floats
    where a fill is needed)."""
    templates, sizes, coords = {}, {}, {}
    for rec in records.values():
        for name, var in rec.data_vars.items():
            templates.setdefault(name, var)
            for d, s in zip(var.dims, var.shape):
                sizes[d] = max(sizes.get(d, 0), s)
        for name in rec.coords:
            coords.setdefault(name, rec[name].variable)
    out = {}
    for name, tmpl in templates.items():
        shape = tuple(sizes[d] for d in tmpl.dims)
        full = len(records) == n and all(
            name in r.data_vars and r[name].shape == shape for r in records.values())
        if tmpl.dtype.kind in "OUS":
            dtype, fill = object, ""
        elif full:
            dtype, fill = tmpl.dtype, 0
        else:
            dtype, fill = np.result_type(tmpl.dtype, np.float64), np.nan
        arr = np.full((n,) + shape, fill, dtype=dtype)
        for i, rec in records.items():
            if name in rec.data_vars:
                v = rec[name].values
                arr[(i,) + tuple(slice(0, s) for s in v.shape)] = v
        out[name] = (("run",) + tmpl.dims, arr, tmpl.attrs)
    return out, coords


def assemble(plan, records, attrs=None):
    """The sweep Dataset: dimension ``run`` (with the swept values, the
    sample index, status, message, attempts and worker of each run) and
    every recorded quantity stacked along it."""
    import xarray as xr

    n = len(plan)
    data, coords = _stack(records, n)
    coords = dict(coords)
    coords["run"] = ("run", np.arange(n), {"long_name": "run id"})
    for key in plan.keys:
        coords[key] = ("run", _coord_values([v[key] for v in plan.values]),
                       {"long_name": "swept value of %s" % key})
    if plan.samples:
        coords["sample"] = ("run", np.asarray(plan.sample), {"long_name": "Monte Carlo sample"})

    def meta(name, default):
        return [records[i].attrs.get(name, default) if i in records else default for i in range(n)]

    status = meta("status", "pending")
    data["status"] = ("run", np.asarray(status, dtype=object),
                      {"long_name": "how the run ended: ok, the stop cause, or pending"})
    data["message"] = ("run", np.asarray(meta("message", ""), dtype=object),
                       {"long_name": "why the run stopped"})
    data["worker"] = ("run", np.asarray(meta("worker", ""), dtype=object),
                      {"long_name": "Dask worker that ran it"})
    data["attempts"] = ("run", np.asarray(meta("attempts", 0), dtype=np.int64),
                        {"long_name": "times the run was started"})
    ds = xr.Dataset(data, coords=coords)
    done = [s for s in status if s != "pending"]
    ds.attrs.update({
        "config": plan.base_toml,
        "sweep": json.dumps(plan.describe()),
        "grid_keys": json.dumps([a.key for a in plan.grid]),
        "random_keys": json.dumps([a.key for a in plan.random]),
        "seed": plan.seed,
        "runs": n,
        "runs_ok": sum(s == "ok" for s in done),
        "runs_failed": sum(s != "ok" for s in done),
        "runs_pending": n - len(done),
    })
    ds.attrs.update(attrs or {})
    return ds


def on_grid(ds):
    """The sweep Dataset reshaped onto its grid keys (and ``sample``) as
    dimensions; None for a pure Monte Carlo ensemble."""
    keys = json.loads(ds.attrs["grid_keys"])
    if not keys:
        return None
    if "sample" in ds.coords:
        keys = keys + ["sample"]
    if len(keys) == 1:
        grid = ds.swap_dims({"run": keys[0]})
    else:
        # A cell no run has filled yet holds NaN, or -1 in an integer
        # variable and "" in a text one, so every variable keeps its dtype
        # (older xarray would cast NaN into them, and wants every name given).
        fill = {name: (-1 if v.dtype.kind in "iu" else "" if v.dtype.kind in "OUS" else np.nan)
                for name, v in ds.variables.items()}
        grid = ds.set_index(run=keys).unstack("run", fill_value=fill)
    return grid.transpose(*keys, ...)


def write(ds, path):
    """Writes the sweep Dataset, and its grid form as group "grid", to path
    (whole, under a temporary name first)."""
    path = Path(path)
    tmp = path.with_name(".%s.%d" % (path.name, os.getpid()))
    with _local_scheduler():
        ds.to_netcdf(tmp, engine="h5netcdf")
        grid = on_grid(ds)
        if grid is not None:
            grid.to_netcdf(tmp, mode="a", group="grid", engine="h5netcdf")
    os.replace(tmp, path)


def _local_scheduler():
    """The data written is in memory, but older xarray still asks dask for a
    scheduler when writing, and fails once a cluster has come and gone: with
    no client active, writes name the synchronous scheduler."""
    try:
        import dask
    except ImportError:
        return contextlib.nullcontext()
    try:
        from distributed import default_client
        default_client()
    except (ImportError, ValueError):
        return dask.config.set(scheduler="synchronous")
    return contextlib.nullcontext()


# ---------------------------------------------------------------------------
# The sweep
# ---------------------------------------------------------------------------

SWEEP_TABLE_KEYS = ("vary", "samples", "seed")


def _split_sweep_table(tree):
    """Takes the [sweep] table out of a config tree (nested or dotted keys)."""
    table = tree.pop("sweep", None)
    for key in [k for k in tree if k.startswith("sweep.")]:
        table = table if isinstance(table, dict) else {}
        table[key[len("sweep."):]] = tree.pop(key)
    if table is None:
        return None
    if not isinstance(table, dict):
        raise ConfigError("sweep: must be a table with %s" % ", ".join(SWEEP_TABLE_KEYS))
    for k in table:
        if k not in SWEEP_TABLE_KEYS:
            raise ConfigError("sweep.%s: unknown key (allowed: %s)" % (k, ", ".join(SWEEP_TABLE_KEYS)))
    return table


def load_sweep_config(config, overrides=None):
    """(Config, sweep table) from anything load_config takes; a TOML file or
    a dict may carry a [sweep] table with vary, samples and seed. Files named
    in a TOML file are found from its folder, as load_config does."""
    table = None
    if isinstance(config, (str, os.PathLike)):
        try:
            tree = tomllib.loads(Path(config).read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
            tree = None  # load_config names what is wrong with the file
        if tree is not None and "sweep" in tree:
            table = _split_sweep_table(tree)
            folder = os.path.dirname(os.path.abspath(os.fspath(config)))
            config = _flatten(tree)
            _resolve_files(config, folder)
    elif isinstance(config, dict) and ("sweep" in config or any(k.startswith("sweep.") for k in config)):
        config = dict(config)
        table = _split_sweep_table(config)
    return load_config(config, overrides), table or {}


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class ProgressBar:
    """Runs done out of the total on one line of a terminal; elsewhere one
    line at the end."""

    def __init__(self, stream=None, width=30):
        self.stream = stream or sys.stderr
        self.width = width
        self.tty = getattr(self.stream, "isatty", lambda: False)()
        self.started = time.monotonic()
        self.failed = 0

    def __call__(self, done, total, run_id, record):
        if record.attrs.get("status") != "ok":
            self.failed += 1
        if not self.tty and done < total:
            return
        filled = self.width * done // max(total, 1)
        line = "[%s%s] %d/%d runs%s  %.1f s" % (
            "#" * filled, "." * (self.width - filled), done, total,
            " (%d failed)" % self.failed if self.failed else "", time.monotonic() - self.started)
        self.stream.write(("\r" + line) if self.tty else line + "\n")
        if self.tty and done == total:
            self.stream.write("\n")
        self.stream.flush()


def _ship(key, value, cache):
    """(file name, sha256, bytes) of the file a config field names."""
    path = str(Path(value).resolve())
    if path not in cache:
        try:
            data = Path(path).read_bytes()
        except OSError as exc:
            error = PropertySetError if key == "properties" else ConfigError
            raise error("%s = %r: cannot be read (%s)" % (key, value, exc.strerror or exc)) from None
        cache[path] = (Path(path).name, _hash_bytes(data), data)
    return cache[path]


def _identity(base_toml, values, shipped):
    text = json.dumps([base_toml, values, {k: v[1] for k, v in shipped.items()}],
                      sort_keys=True, default=repr)
    return _hash_bytes(text.encode())


def _version():
    try:
        from importlib.metadata import version
        return version("movifront")
    except Exception:  # not installed as a distribution (a source tree)
        return ""


def _connect(distributed, workers, scheduler, scheduler_file, todo):
    """(client, things to close): a given scheduler, else a LocalCluster of
    one-thread worker processes."""
    if scheduler is not None or scheduler_file is not None:
        where = scheduler if scheduler is not None else "file %s" % scheduler_file
        try:
            client = distributed.Client(address=scheduler, scheduler_file=scheduler_file, timeout=30)
        except (OSError, ValueError) as exc:
            raise ClusterError("cannot reach the Dask scheduler at %s: %s" % (where, exc)) from None
        return client, [client]
    n = workers if workers is not None else _cores()
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ConfigError("workers: must be a whole number >= 1, got %r" % (n,))
    cluster = distributed.LocalCluster(n_workers=max(1, min(n, todo)), threads_per_worker=1,
                                       processes=True, dashboard_address=":0")
    client = distributed.Client(cluster)
    return client, [client, cluster]


def _check_workers(client, modules):
    """Every worker imports the package and loads each dotted property set,
    or the sweep stops before its first run, naming the worker and module."""
    try:
        answers = client.run(check_worker, sorted(modules))
    except Exception as exc:  # the worker could not even run the check
        raise ClusterError("the Dask workers cannot import movifront_model (%s: %s); install "
                           "this package on every worker" % (type(exc).__name__, exc)) from None
    for worker, failed in sorted(answers.items()):
        for module, error in sorted(failed.items()):
            raise PropertySetError("property set %s cannot be loaded on worker %s: %s"
                                   % (module, worker, error))


def sweep(config=None, vary=(), *, overrides=None, samples=None, seed=None, out=None, workers=None,
          scheduler=None, scheduler_file=None, client=None, profiles=False, figure=None,
          progress=None, command_line=None, save_every=30.0):
    """Runs the config once for every point of a sweep and returns the
    sweep Dataset (see ``assemble``).

    vary: "KEY=VALUES" strings (see ``parse_vary``), added to (or replacing by
    key) those of the config's [sweep] table, as samples and seed are.
    overrides: changes to the base config, as for load_config.
    out: folder for sweep.nc, runs/ and, unless figure is False, sweep.png;
    a folder that holds part of the same sweep is resumed.
    workers / scheduler / scheduler_file / client: a LocalCluster of that
    many worker processes (default: one per core), an existing cluster by
    its scheduler address or file, or a connected distributed.Client.
    profiles: also keep every run's own variables (along ``run``).
    progress: True for a progress bar on stderr, or a callable
    (done, total, run_id, record).
    """
    import xarray as xr

    base, table = load_sweep_config(config, overrides)
    axes = {}
    for key, given in (table.get("vary") or {}).items():
        axes[key] = parse_vary(key, given)
    for item in ([vary] if isinstance(vary, str) else vary):
        axis = parse_vary(item)
        axes.pop(axis.key, None)
        axes[axis.key] = axis
    plan = Plan(base, axes.values(), table.get("samples") if samples is None else samples,
                table.get("seed") if seed is None else seed)
    n = len(plan)
    store = Store(out) if out is not None else None

    configs, shipped, invalid, cache = {}, {}, {}, {}
    modules, property_files = set(), set()
    for i in range(n):
        try:
            cfg = plan.config(i)
        except ConfigError as exc:
            invalid[i] = str(exc)
            shipped[i] = {}
            continue
        files = {}
        if looks_like_file(cfg["properties"]):
            files["properties"] = _ship("properties", cfg["properties"], cache)
            property_files.add(cfg["properties"])
        else:
            modules.add(cfg["properties"])
        if cfg["path.file"]:
            files["path.file"] = _ship("path.file", cfg["path.file"], cache)
        configs[i], shipped[i] = cfg.to_dict(), files
    if property_files:
        # A file set is checked here once; the workers get its very bytes.
        from . import properties
        for path in sorted(property_files):
            properties.load(path)
    identities = [_identity(plan.base_toml, plan.values[i], shipped[i]) for i in range(n)]

    records = store.load(identities) if store is not None else {}
    report = progress if callable(progress) else (ProgressBar() if progress else None)
    attrs = {"movifront_version": _version(), "command_line": command_line or "",
             "started": time.strftime("%Y-%m-%dT%H:%M:%S%z")}

    def keep(i, record, attempts):
        record.attrs.update(identity=identities[i], attempts=attempts)
        if store is not None:
            store.save(i, record)
        records[i] = record
        if report is not None:
            report(len(records), n, i, record)

    for i, message in invalid.items():
        if i not in records:
            keep(i, xr.Dataset(attrs={"status": "invalid", "message": message, "worker": ""}), 0)
    todo = [i for i in range(n) if i not in records]
    closing = []
    try:
        if todo:
            distributed = _require_distributed()
            if client is None:
                client, closing = _connect(distributed, workers, scheduler, scheduler_file, len(todo))
            _check_workers(client, modules)
            token = "%s-%d-%d" % (identities[0][:12], os.getpid(), time.monotonic_ns())
            topic = "movifront-sweep-" + token
            starts = {}

            def started(event):
                run_id = event[1]["run"]
                starts[run_id] = starts.get(run_id, 0) + 1

            client.subscribe_topic(topic, started)
            try:
                futures = client.map(
                    execute, todo, [configs[i] for i in todo], [shipped[i] for i in todo],
                    profiles=profiles, topic=topic, pure=False,
                    key=["movifront-run-%s-%d" % (token, i) for i in todo])
                pending = {f.key: (f, i) for f, i in zip(futures, todo)}
                del futures
                last_write = time.monotonic()
                try:
                    for fut in distributed.as_completed([f for f, _ in pending.values()]):
                        i = pending.pop(fut.key)[1]
                        try:
                            record = fut.result()
                        except distributed.KilledWorker as exc:
                            record = xr.Dataset(attrs={"status": "worker-lost", "worker": "",
                                                       "message": "its workers died: %s" % exc})
                        except Exception as exc:  # a fault in the run itself, recorded
                            record = xr.Dataset(attrs={"status": "error", "worker": "",
                                                       "message": "%s: %s" % (type(exc).__name__, exc)})
                        fut.release()
                        keep(i, record, max(1, starts.get(i, 0)))
                        if store is not None and time.monotonic() - last_write > save_every:
                            write(assemble(plan, records, attrs), store.dir / SWEEP_FILE)
                            last_write = time.monotonic()
                finally:
                    if pending:
                        client.cancel([f for f, _ in pending.values()])
            finally:
                client.unsubscribe_topic(topic)
    finally:
        for thing in closing:
            thing.close()
        ds = assemble(plan, records, attrs)
        if store is not None:
            write(ds, store.dir / SWEEP_FILE)
    if store is not None and figure is not False:
        plot_summary(ds, store.dir / FIGURE_FILE)
    return ds


# ---------------------------------------------------------------------------
# Summary figure
# ---------------------------------------------------------------------------

def _figure_quantities(ds):
    """(label, values along run) of the figure: the final crystal radius and
    the rim ratio of the first trace species; runs that did not end ok are
    left out (NaN)."""
    ok = np.asarray(ds["status"].values == "ok")
    out = []
    if "final_front_radius" in ds:
        out.append(("final crystal radius (um)", np.where(ok, ds["final_front_radius"].values, np.nan)))
    if "rim_ratio" in ds and ds["rim_ratio"].ndim == 2 and ds["rim_ratio"].shape[1]:
        name = str(ds[ds["rim_ratio"].dims[1]].values[0])
        out.append(("rim ratio of %s, last / first step" % name,
                    np.where(ok, ds["rim_ratio"].values[:, 0], np.nan)))
    return out


def _label(v):
    return "%.4g" % v if isinstance(v, (int, float, np.number)) else str(v)


def plot_summary(ds, path):
    """Writes the sweep's summary figure: maps over the first two grid keys
    (the mean over samples, the first value of further keys), curves over a
    single grid key, or histograms of a Monte Carlo ensemble."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    quantities = _figure_quantities(ds)
    if not quantities:
        return None
    grid_keys = json.loads(ds.attrs["grid_keys"])
    logs = {k for k, given in json.loads(ds.attrs["sweep"])["vary"].items()
            if isinstance(given, str) and given.endswith(":log")}
    fig, axes = plt.subplots(1, len(quantities), figsize=(5.2 * len(quantities), 4.2), squeeze=False)
    for ax, (label, values) in zip(axes[0], quantities):
        if not grid_keys:
            ax.hist(values[np.isfinite(values)], bins="auto")
            ax.xaxis.set_major_locator(MaxNLocator(5))
            ax.set_xlabel(label)
            ax.set_ylabel("runs")
            continue
        axes_values = [np.unique(ds[k].values) for k in grid_keys]
        index = [np.searchsorted(v, ds[k].values) for k, v in zip(grid_keys, axes_values)]
        total = np.zeros([len(v) for v in axes_values])
        count = np.zeros_like(total)
        good = np.isfinite(values)
        np.add.at(total, tuple(ix[good] for ix in index), values[good])
        np.add.at(count, tuple(ix[good] for ix in index), 1)
        with np.errstate(invalid="ignore"):
            mean = total / count
        mean[count == 0] = np.nan
        mean = mean[(slice(None),) * min(2, mean.ndim) + (0,) * max(0, mean.ndim - 2)]
        x = axes_values[0]
        if len(grid_keys) == 1:
            ax.plot(x, mean, "o-")
            ax.set_xlabel(grid_keys[0])
            ax.set_ylabel(label)
            if grid_keys[0] in logs:
                ax.set_xscale("log")
            continue
        y = axes_values[1]
        mesh = ax.pcolormesh(np.arange(len(x) + 1) - 0.5, np.arange(len(y) + 1) - 0.5, mean.T,
                             shading="flat")
        ax.set_xticks(np.arange(len(x)), [_label(v) for v in x], rotation=45)
        ax.set_yticks(np.arange(len(y)), [_label(v) for v in y])
        ax.set_xlabel(grid_keys[0])
        ax.set_ylabel(grid_keys[1])
        ax.set_title(label, fontsize=10)
        fig.colorbar(mesh, ax=ax)
    if len(grid_keys) > 2:
        fig.suptitle("at %s" % ", ".join("%s = %s" % (k, _label(np.unique(ds[k].values)[0]))
                                         for k in grid_keys[2:]),
                     fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# ---------------------------------------------------------------------------
# Command line: movifront-model sweep
# ---------------------------------------------------------------------------

SWEEP_HELP = "run a config over a grid of values or a Monte Carlo ensemble, on Dask"


def add_arguments(parser):
    """The options of the sweep command."""
    parser.add_argument("config", nargs="?", help="TOML config (default: the built-in default config)")
    parser.add_argument("--vary", action="append", default=[], metavar="KEY=VALUES",
                        help="a field to vary: lo:hi:count, lo:hi:count:log, a,b,c, "
                             "normal:MEAN:SD, lognormal:MEDIAN:SIGMA or uniform:LOW:HIGH (repeatable)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="change a field of the base config (repeatable)")
    parser.add_argument("--samples", type=int, metavar="N", help="Monte Carlo members (needs a field with a distribution)")
    parser.add_argument("--seed", type=int, metavar="S", help="seed of the Monte Carlo draws (default 0)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler")
    where.add_argument("--scheduler-file", metavar="FILE", help="run on the Dask cluster of this scheduler file")
    parser.add_argument("--out", default="sweep", metavar="DIR",
                        help="folder for sweep.nc, runs/ and sweep.png (default ./sweep); "
                             "the same command on the same folder resumes")
    parser.add_argument("--profiles", action="store_true", help="keep every run's profiles and time series too")
    parser.add_argument("--no-figure", action="store_true", help="do not draw sweep.png")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")


def main(args, stdout=None, stderr=None, command_line=None):
    """Runs the sweep command; returns the exit status."""
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    try:
        ds = sweep(args.config, args.vary, overrides=args.set or None, samples=args.samples,
                   seed=args.seed, out=args.out, workers=args.workers, scheduler=args.scheduler,
                   scheduler_file=args.scheduler_file, profiles=args.profiles,
                   figure=not args.no_figure, progress=None if args.quiet else ProgressBar(stderr),
                   command_line=command_line)
    except KeyboardInterrupt:
        stderr.write("error: interrupted; the finished runs are in %s, the same command resumes\n" % args.out)
        return 130
    except MovifrontError as exc:
        stderr.write("error: %s\n" % exc)
        return exc.exit_status
    out = Path(args.out)
    written = [str(out / SWEEP_FILE)] + ([str(out / FIGURE_FILE)] if (out / FIGURE_FILE).exists()
                                         and not args.no_figure else [])
    stdout.write("%d runs, %d ok; wrote %s\n" % (ds.attrs["runs"], ds.attrs["runs_ok"], ", ".join(written)))
    if ds.attrs["runs_failed"]:
        causes = {}
        for s in ds["status"].values:
            if s != "ok":
                causes[str(s)] = causes.get(str(s), 0) + 1
        exc = RunsFailed("%d of %d runs did not end ok (%s); see status and message in %s"
                         % (ds.attrs["runs_failed"], ds.attrs["runs"],
                            ", ".join("%s %d" % kv for kv in sorted(causes.items())), out / SWEEP_FILE))
        stderr.write("error: %s\n" % exc)
        return exc.exit_status
    return 0
