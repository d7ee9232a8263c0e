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


#: Index of the records under DIR/runs/ (in DIR): one JSON line per record saved.
INDEX_FILE = "runs-index.jsonl"


#: Arrays of at most this many elements are kept in a record's JSON text
#: (exactly: a float as its shortest repr, which reads back to the same
#: bits); larger ones (the profiles) as arrays of the .npz.
INLINE = 256


class Row:
    """A run's record as plain arrays: ``variables`` and ``coords``
    {name: (dims, array, attrs)} and the record's ``attrs``. What the
    client keeps of each run: gathering rows costs no xarray work per run."""

    __slots__ = ("variables", "coords", "attrs")

    def __init__(self, variables, coords, attrs):
        self.variables, self.coords, self.attrs = variables, coords, attrs

    @classmethod
    def of(cls, record):
        """The Row of a record (an xarray Dataset, or a Row)."""
        if isinstance(record, Row):
            return record
        variables, coords = {}, {}
        for name, var in record.variables.items():
            values = var.values
            if values.dtype.kind == "O":
                values = values.astype(str)
            (coords if name in record.coords else variables)[name] = (tuple(var.dims), values, dict(var.attrs))
        return cls(variables, coords, dict(record.attrs))

    def dataset(self):
        import xarray as xr

        return xr.Dataset({k: xr.Variable(*v) for k, v in self.variables.items()},
                          coords={k: xr.Variable(*v) for k, v in self.coords.items()}, attrs=self.attrs)

    def meta(self):
        """(JSON-ready description, {key: array} of the arrays not inline)."""
        arrays, meta = {}, {"variables": {}, "coords": list(self.coords), "attrs": self.attrs}
        for i, (name, (dims, values, attrs)) in enumerate(list(self.variables.items()) + list(self.coords.items())):
            m = {"dims": list(dims), "attrs": attrs}
            if values.size > INLINE:
                m["array"] = "v%d" % i
                arrays[m["array"]] = values
            else:
                m.update(dtype=values.dtype.str, shape=list(values.shape), data=values.ravel().tolist())
            meta["variables"][name] = m
        return meta, arrays

    @classmethod
    def from_meta(cls, meta, arrays=None):
        """The Row of a description (and the arrays it names)."""
        variables = {}
        for name, m in meta["variables"].items():
            if "array" in m:
                values = arrays[m["array"]]
            elif np.dtype(m["dtype"]).kind == "U":
                values = np.asarray(m["data"], dtype=str).reshape(m["shape"])
            else:
                values = np.asarray(m["data"], dtype=m["dtype"]).reshape(m["shape"])
            variables[name] = (tuple(m["dims"]), values, m["attrs"])
        coords = {k: variables.pop(k) for k in meta["coords"]}
        return cls(variables, coords, meta["attrs"])


def save_record(record, path):
    """A run's record as .npz: its large arrays, and as JSON beside them
    the dimensions and attributes of every variable (and the record's own
    attributes) with the small arrays' values. Much cheaper than a netCDF
    file per run, which would make the client the bottleneck of a sweep of
    short runs. Returns the JSON text of the description, and whether it
    holds every value."""
    meta, arrays = Row.of(record).meta()
    text = json.dumps(meta, default=_json_default)
    with open(path, "wb") as f:
        np.savez(f, meta=np.array(text), **arrays)
    return text, not arrays


def _json_default(v):
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, np.ndarray):
        return v.tolist()
    raise TypeError("%r cannot be kept in a run record" % (v,))


def _load_row(path):
    with np.load(path, allow_pickle=False) as z:
        meta = json.loads(str(z["meta"]))
        arrays = {m["array"]: z[m["array"]] for m in meta["variables"].values() if "array" in m}
    return Row.from_meta(meta, arrays)


def load_record(path):
    return _load_row(path).dataset()


class Store:
    """One record file per finished run under DIR/runs/, each written whole
    to a temporary name and renamed, so a file that exists is complete; and
    an index, DIR/runs-index.jsonl, with a line per record saved (its size and
    time, its attributes and, for a record without profiles, its values),
    so a resume reads one file instead of every record. A record whose line
    is missing or does not match the file (a crash between the two, a folder
    of an older version) is read from its file."""

    def __init__(self, out):
        self.dir = Path(out)
        self.runs = self.dir / RUNS_DIR
        self._index = None
        try:
            self.runs.mkdir(parents=True, exist_ok=True)
            probe = self.runs / (".probe.%d" % os.getpid())
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as exc:
            raise OutputError("output folder %s is not writable: %s" % (out, exc)) from None

    def path(self, i):
        return self.runs / ("run-%06d.npz" % i)

    def _entries(self):
        entries = {}
        try:
            with open(self.dir / INDEX_FILE) as f:
                for line in f:
                    try:
                        e = json.loads(line)
                        entries[int(e["run"])] = e
                    except (ValueError, KeyError, TypeError):  # a line cut short by a crash
                        continue
        except FileNotFoundError:
            pass
        return entries

    def load(self, identities):
        """The records already finished for this plan (as Rows); a record of
        another plan in the folder is refused, never mixed in."""
        entries = self._entries()
        done = {}
        with os.scandir(self.runs) as it:
            found = sorted((int(e.name[4:-4]), e) for e in it
                           if e.name.startswith("run-") and e.name.endswith(".npz") and e.name[4:-4].isdigit())
        for i, f in found:
            e = entries.get(i)
            st = f.stat()
            if e is not None and e.get("inline") and e.get("stat") == [st.st_size, st.st_mtime_ns]:
                rec = Row.from_meta(e["meta"])
            else:
                rec = _load_row(f.path)
            if i >= len(identities) or rec.attrs.get("identity") != identities[i]:
                raise OutputError(
                    "output folder %s holds results of another sweep (run %d has another config or other "
                    "values); give --force (overwrite=True from Python) to replace them, or another folder"
                    % (self.dir, i))
            done[i] = rec
        return done

    def save(self, i, record):
        """Saves the record of run i; returns its Row."""
        row = Row.of(record)
        tmp = self.runs / (".run-%06d.%d.tmp" % (i, os.getpid()))
        text, inline = save_record(row, tmp)
        path = self.path(i)
        os.replace(tmp, path)
        st = os.stat(path)
        if self._index is None:
            self._index = open(self.dir / INDEX_FILE, "a")
        # A record with profiles is read from its file; its line only says it exists.
        self._index.write('{"run": %d, "stat": [%d, %d], "inline": %s, "meta": %s}\n'
                          % (i, st.st_size, st.st_mtime_ns, "true" if inline else "false",
                             text if inline else "{}"))
        self._index.flush()
        return row

    def close(self):
        if self._index is not None:
            self._index.close()
            self._index = None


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
        for name, (dims, values, attrs) in rec.variables.items():
            templates.setdefault(name, (dims, values.dtype, attrs))
            for d, s in zip(dims, values.shape):
                if s > sizes.get(d, -1):
                    sizes[d] = s
        for name, var in rec.coords.items():
            coords.setdefault(name, var)
    out = {}
    for name, (dims, dtype, attrs) in templates.items():
        shape = tuple(sizes[d] for d in dims)
        full = len(records) == n and all(
            name in r.variables and r.variables[name][1].shape == shape for r in records.values())
        if dtype.kind in "OUS":
            dtype, fill = object, ""
        elif not full:
            dtype, fill = np.result_type(dtype, np.float64), np.nan
        else:
            fill = 0
        arr = np.full((n,) + shape, fill, dtype=dtype)
        for i, rec in records.items():
            var = rec.variables.get(name)
            if var is not None:
                v = var[1]
                arr[(i,) + tuple(slice(0, s) for s in v.shape)] = v
        out[name] = (("run",) + dims, arr, attrs)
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
    records = {i: Row.of(r) for i, r in records.items()}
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
    (whole, under a temporary name first). The grid group has the per-run
    quantities only: the runs' profiles (on ``*_index`` dimensions) are in
    the root group alone, not twice."""
    path = Path(path)
    tmp = path.with_name(".%s.%d" % (path.name, os.getpid()))
    with _no_scheduler():
        ds.to_netcdf(tmp, engine="h5netcdf")
        grid = on_grid(ds.drop_vars([k for k, v in ds.variables.items()
                                     if any(d.endswith("_index") for d in v.dims)]))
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
