"""A sweep's results on the client: one record file per finished run under
DIR/runs/, written as each run arrives (so a crash or Ctrl-C loses no
finished run), and the sweep Dataset gathered from them into DIR/sweep.nc.
"""
import contextlib
import json
import os
from pathlib import Path

import numpy as np

from ...config import SCHEMA
from ...errors import OutputError
from ...problem import parameter_unit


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
                    "output folder %s holds results of another sweep (run %d has another config or other "
                    "values); give --force (overwrite=True from Python) to replace them, or another folder"
                    % (self.dir, i))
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


def swept_unit(key, base, pset=None):
    """The unit of a swept config key: its field's in the config schema (the
    trace species' concentrations in the base config's trace.units), or the
    one the property set gives a species.NAME parameter ("" if none)."""
    if key in SCHEMA:
        unit = SCHEMA[key].unit
        return base["trace.units"] if unit == "trace.units" else unit
    return parameter_unit(key, pset) if pset is not None else ""


def assemble(plan, records, attrs=None, units=None):
    """The sweep Dataset: dimension ``run`` (with the swept values, each
    with its unit, the sample index, status, message, attempts and worker of
    each run) and every recorded quantity stacked along it. units: {key:
    unit} of the swept keys (default: swept_unit without a property set)."""
    import xarray as xr

    n = len(plan)
    data, coords = _stack(records, n)
    coords = dict(coords)
    coords["run"] = ("run", np.arange(n), {"long_name": "run id"})
    for key in plan.keys:
        unit = (units or {}).get(key)
        unit = swept_unit(key, plan.base) if unit is None else unit
        coords[key] = ("run", _coord_values([v[key] for v in plan.values]),
                       dict({"long_name": "swept value of %s" % key}, **({"units": unit} if unit else {})))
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
    with _no_scheduler():
        ds.to_netcdf(tmp, engine="h5netcdf")
        grid = on_grid(ds)
        if grid is not None:
            grid.to_netcdf(tmp, mode="a", group="grid", engine="h5netcdf")
    os.replace(tmp, path)


def _computes_nothing(dsk, keys, **kwargs):
    raise RuntimeError("the sweep Dataset is written from memory: no part of it is a dask "
                       "computation, and none is run while a sweep is written")


def _no_scheduler():
    """The sweep Dataset is NumPy arrays in memory, so writing it computes
    nothing, but xarray still asks dask which scheduler would, to choose its
    file locks. The answer would be the sweep's client while runs arrive (or
    a caller's, for the whole sweep): a distributed lock, taken through the
    cluster's scheduler for a file on this machine, and lost with the
    cluster; older xarray fails outright once a cluster has come and gone.
    Naming a local scheduler instead runs a single-machine scheduler inside
    an active client, which dask warns of.

    So for the write dask is handed a scheduler of the sweep's own that
    computes nothing: dask returns a function as it is, without looking for
    a client, xarray then takes plain thread locks, and a dask array, should
    one ever get into the Dataset, fails the write instead of being computed
    there. Without dask there is nothing to hand over."""
    try:
        import dask
    except ImportError:
        return contextlib.nullcontext()
    return dask.config.set(scheduler=_computes_nothing)
