"""A sweep's results on the client: the records of finished runs, kept in
memory as columns (``Records``, one ``Group`` of stacked arrays per kind of
record) and on disk under DIR/runs/ as shards, one .npz file per group of
records taken in together (``Store``), and the sweep Dataset gathered from
them into DIR/sweep.nc.
"""
import contextlib
import json
import os
import re
import time
from pathlib import Path

import numpy as np

from ...config import SCHEMA
from ...errors import OutputError
from ...problem import parameter_unit


RUNS_DIR = "runs"


SWEEP_FILE = "sweep.nc"


FIGURE_FILE = "sweep.png"


#: Index of the records of the previous layout (one file per record under
#: DIR/runs/), in DIR: one JSON line per record saved. Read on a resume of
#: such a folder; no longer written.
INDEX_FILE = "runs-index.jsonl"


#: A shard of records under DIR/runs/: ``part-NNNNNN.npz``, numbered in the
#: order written, so that a run recorded in more than one (done again with
#: --retry-failed, or copied into a merged shard) takes its latest record.
SHARD = re.compile(r"^part-(\d{6,})\.npz$")


#: The records of the previous layout: ``run-NNNNNN.npz``, one per run.
RECORD = re.compile(r"^run-(\d{6,})\.npz$")


#: What a shard's description says of its layout.
LAYOUT = "movifront-sweep-shard 1"


#: Records taken in are written as a shard once the oldest of them is this
#: many seconds old (and whenever the sweep stops): a crash of the client
#: loses at most the runs that ended in that time, which a resume runs again.
FLUSH_EVERY = 1.0


#: Arrays of at most this many elements are kept in a record's JSON text
#: (exactly: a float as its shortest repr, which reads back to the same
#: bits); larger ones (the profiles) as arrays of the .npz. (Previous layout.)
INLINE = 256


class Row:
    """A run's record as plain arrays: ``variables`` and ``coords``
    {name: (dims, array, attrs)} and the record's ``attrs``."""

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

    def signature(self):
        """What records must share to be stacked in one Group: every
        variable's name, dimensions, shape, dtype and attributes, and the
        coordinates whole."""
        return (tuple((k, d, v.shape, v.dtype.str, _frozen(a)) for k, (d, v, a) in self.variables.items()),
                tuple((k, d, v.dtype.str, tuple(v.tolist()), _frozen(a)) for k, (d, v, a) in self.coords.items()),
                tuple(self.attrs))

    def meta(self):
        """(JSON-ready description, {key: array} of the arrays not inline): the
        previous layout's record file."""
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


def _frozen(attrs):
    return tuple((k, v if isinstance(v, (str, int, float, bool)) else repr(v)) for k, v in attrs.items())


class Group:
    """Records of several runs that have the same variables (shapes, dtypes
    and attributes) and coordinates: ``runs`` (their ids), ``variables``
    {name: (dims, array with the runs along a first axis, attrs)}, the
    common ``coords`` and ``attrs`` {name: [a value per run]}. How the
    worker sends the records of its runs, the client keeps them and a shard
    holds them: a few arrays per group instead of objects per run."""

    __slots__ = ("runs", "variables", "coords", "attrs")

    def __init__(self, runs, variables, coords, attrs):
        self.runs, self.variables, self.coords, self.attrs = runs, variables, coords, attrs

    def __len__(self):
        return len(self.runs)

    @classmethod
    def of_rows(cls, runs, rows):
        """The Groups of the records (Rows or Datasets) of the runs, in order."""
        kinds = {}
        for i, row in zip(runs, rows):
            row = Row.of(row)
            kinds.setdefault(row.signature(), []).append((int(i), row))
        groups = []
        for members in kinds.values():
            first = members[0][1]
            rows_ = [r for _, r in members]
            variables = {k: (d, np.stack([r.variables[k][1] for r in rows_]), a)
                         for k, (d, _, a) in first.variables.items()}
            groups.append(cls(np.array([i for i, _ in members], dtype=np.int64), variables, dict(first.coords),
                              {k: [r.attrs[k] for r in rows_] for k in first.attrs}))
        return groups

    @classmethod
    def empty(cls, run, **attrs):
        """The record of a run made on the client (its status and message): no values."""
        return cls(np.array([run], dtype=np.int64), {}, {}, {k: [v] for k, v in attrs.items()})

    def row(self, j):
        """The record at position j, as a Row."""
        return Row({k: (d, v[j], a) for k, (d, v, a) in self.variables.items()}, self.coords,
                   {k: v[j] for k, v in self.attrs.items()})

    def take(self, positions):
        """The Group of the records at these positions."""
        positions = np.asarray(positions, dtype=np.int64)
        return Group(self.runs[positions], {k: (d, v[positions], a) for k, (d, v, a) in self.variables.items()},
                     self.coords, {k: [v[j] for j in positions] for k, v in self.attrs.items()})

    def key(self):
        return (tuple((k, d, v.shape[1:], v.dtype.str, _frozen(a)) for k, (d, v, a) in self.variables.items()),
                tuple((k, d, v.dtype.str, tuple(v.tolist()), _frozen(a)) for k, (d, v, a) in self.coords.items()),
                tuple(self.attrs))

    @classmethod
    def concat(cls, groups):
        """Groups of the same key as one."""
        if len(groups) == 1:
            return groups[0]
        first = groups[0]
        return cls(np.concatenate([g.runs for g in groups]),
                   {k: (d, np.concatenate([g.variables[k][1] for g in groups]), a)
                    for k, (d, _, a) in first.variables.items()},
                   first.coords, {k: [x for g in groups for x in g.attrs[k]] for k in first.attrs})


class Records:
    """The records of a sweep's runs in memory: Groups, and where the current
    record of each run is (a run recorded again takes its latest record)."""

    def __init__(self, groups=()):
        self.groups = []
        self.where = {}          # run id -> (group, position)
        for g in groups:
            self.add(g)

    @classmethod
    def of(cls, records):
        """Records from Records, or from {run id: record (Dataset or Row)}."""
        if isinstance(records, Records):
            return records
        runs = sorted(records)
        return cls(Group.of_rows(runs, [records[i] for i in runs]))

    def add(self, group):
        self.groups.append(group)
        for j, i in enumerate(group.runs.tolist()):
            self.where[i] = (group, j)

    def __len__(self):
        return len(self.where)

    def __contains__(self, i):
        return i in self.where

    def __iter__(self):
        return iter(self.where)

    def drop(self, i):
        self.where.pop(i, None)

    def attr(self, i, name, default=None):
        g, j = self.where[i]
        return g.attrs[name][j] if name in g.attrs else default

    def __getitem__(self, i):
        g, j = self.where[i]
        return g.row(j)

    def current(self):
        """[(group, positions of its current records)], groups of one key merged."""
        chosen = {}
        for g, j in self.where.values():
            chosen.setdefault(id(g), (g, []))[1].append(j)
        by_key = {}
        for g, js in chosen.values():
            part = g if len(js) == len(g) and js == list(range(len(g))) else g.take(sorted(js))
            by_key.setdefault(part.key(), []).append(part)
        return [Group.concat(parts) for parts in by_key.values()]

    def compact(self):
        """Keeps only the current records, a Group per key."""
        groups = self.current()
        self.groups, self.where = [], {}
        for g in groups:
            self.add(g)


def save_record(record, path):
    """A run's record as .npz in the previous layout (one file per run): its
    large arrays, and as JSON beside them the dimensions and attributes of
    every variable (and the record's own attributes) with the small arrays'
    values. Returns the JSON text of the description."""
    meta, arrays = Row.of(record).meta()
    text = json.dumps(meta, default=_json_default)
    with open(path, "wb") as f:
        np.savez(f, meta=np.array(text), **arrays)
    return text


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


def save_shard(groups, path):
    """Groups of records as one .npz: every array of every group, and a JSON
    description of them (dimensions, attributes, each run's attributes)."""
    arrays, described = {}, []
    for n, g in enumerate(groups):
        arrays["g%d_runs" % n] = g.runs
        d = {"runs": "g%d_runs" % n, "variables": {}, "coords": {}, "attrs": g.attrs}
        for part, key in (("variables", "v"), ("coords", "c")):
            for k, (name, (dims, values, attrs)) in enumerate(getattr(g, part).items()):
                a = "g%d_%s%d" % (n, key, k)
                arrays[a] = values
                d[part][name] = {"dims": list(dims), "attrs": attrs, "array": a}
        described.append(d)
    text = json.dumps({"layout": LAYOUT, "groups": described}, default=_json_default)
    with open(path, "wb") as f:
        np.savez(f, meta=np.array(text), **arrays)


def load_shard(path):
    """The Groups of a shard."""
    with np.load(path, allow_pickle=False) as z:
        meta = json.loads(str(z["meta"]))
        if meta.get("layout") != LAYOUT:
            raise OutputError("%s is not a shard of sweep records this version reads (layout %r)"
                              % (path, meta.get("layout")))
        groups = []
        for d in meta["groups"]:
            parts = [{name: (tuple(m["dims"]), z[m["array"]], m["attrs"]) for name, m in d[part].items()}
                     for part in ("variables", "coords")]
            groups.append(Group(z[d["runs"]], parts[0], parts[1], d["attrs"]))
    return groups


def load_record(folder, run=None):
    """The record of one run of the sweep in folder, as a Dataset (None if
    the run has none); with run None, folder is a record file of the
    previous layout (``runs/run-NNNNNN.npz``), read as a Dataset."""
    path = Path(folder)
    if run is None:
        return _load_row(path).dataset()
    records = Store(path, create=False).read()
    return records[run].dataset() if run in records else None


class Store:
    """The records of a sweep's folder: shards under DIR/runs/, each written
    whole to a temporary name and renamed, so that a shard that exists is
    complete. Records taken in are written as a shard every FLUSH_EVERY
    seconds and when the sweep stops; at its end the folder's records are
    merged into one shard, so a resume reads a few files however many runs
    there are. A folder of the previous layout (a file per record, and an
    index) is read as well, and merged into a shard at the end."""

    def __init__(self, out, create=True):
        self.dir = Path(out)
        self.runs = self.dir / RUNS_DIR
        self.records = Records()
        self.pending = []          # groups not yet written
        self.oldest = None         # when the first of them came in
        self.shards = []           # shard files of this folder, in order
        self.old = []              # record files of the previous layout
        self.written = False
        if not create:
            return
        try:
            self.runs.mkdir(parents=True, exist_ok=True)
            probe = self.runs / (".probe.%d" % os.getpid())
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as exc:
            raise OutputError("output folder %s is not writable: %s" % (out, exc)) from None

    def _old_entries(self):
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

    def read(self):
        """Every record of the folder (Records): those of the previous layout
        first, then the shards in the order written, a later record of a run
        taking the place of an earlier one."""
        found, old = [], []
        try:
            with os.scandir(self.runs) as it:
                for e in it:
                    m = SHARD.match(e.name)
                    if m:
                        found.append((int(m.group(1)), e.path))
                    elif RECORD.match(e.name):
                        old.append((int(e.name[4:-4]), e))
        except FileNotFoundError:
            return self.records
        if old:
            entries = self._old_entries()
            rows = {}
            for i, f in sorted(old, key=lambda t: t[0]):
                e = entries.get(i)
                st = f.stat()
                if e is not None and e.get("inline") and e.get("stat") == [st.st_size, st.st_mtime_ns]:
                    rows[i] = Row.from_meta(e["meta"])
                else:
                    rows[i] = _load_row(f.path)
                self.old.append(f.path)
            for g in Group.of_rows(sorted(rows), [rows[i] for i in sorted(rows)]):
                self.records.add(g)
        for _, path in sorted(found):
            try:
                groups = load_shard(path)
            except FileNotFoundError:  # merged into a later shard meanwhile (read by another process)
                continue
            for g in groups:
                self.records.add(g)
            self.shards.append(path)
        return self.records

    def load(self, identities, rebuilt=None):
        """The records already finished for this plan (Records); a record of
        another plan in the folder is refused, never mixed in. identities:
        each run's identity; rebuilt(i): the identity of run i worked out
        from its config, asked for a record that does not match identities[i]
        (a run whose config was invalid has no files in its identity)."""
        records = self.read()
        for g in records.current():
            got = g.attrs.get("identity", [None] * len(g))
            for i, ident in zip(g.runs.tolist(), got):
                if i < len(identities) and ident == identities[i]:
                    continue
                if i < len(identities) and rebuilt is not None and ident == rebuilt(i):
                    continue
                raise OutputError(
                    "output folder %s holds results of another sweep (run %d has another config or other "
                    "values); give --force (overwrite=True from Python) to replace them, or another folder"
                    % (self.dir, i))
        return records

    def add(self, group):
        """Keeps a Group of new records (written at the next flush)."""
        self.records.add(group)
        self.pending.append(group)
        if self.oldest is None:
            self.oldest = time.monotonic()

    def due(self):
        return self.oldest is not None and time.monotonic() - self.oldest >= FLUSH_EVERY

    def _next_path(self):
        last = max([int(SHARD.match(os.path.basename(p)).group(1)) for p in self.shards] or [-1])
        return self.runs / ("part-%06d.npz" % (last + 1))

    def _write(self, groups):
        path = self._next_path()
        # The temporary name starts as the previous layout's did, so that an
        # output folder replaced with --force takes leftovers of a crash too.
        tmp = self.runs / (".run-%s.%d.tmp" % (path.stem, os.getpid()))
        save_shard(groups, tmp)
        os.replace(tmp, path)
        self.shards.append(str(path))
        self.written = True

    def flush(self):
        """Writes the records taken in since the last flush as one shard."""
        if self.pending:
            by_key = {}
            for g in self.pending:
                by_key.setdefault(g.key(), []).append(g)
            self._write([Group.concat(v) for v in by_key.values()])
        self.pending, self.oldest = [], None

    def close(self):
        """Flushes, then merges the folder's records into one shard when
        they are in more than one file (the shards it replaces are removed
        once it is written)."""
        self.flush()
        if len(self.shards) + len(self.old) <= 1 or not len(self.records):
            return
        before, old = list(self.shards), list(self.old)
        self.records.compact()
        self._write(self.records.groups)
        for path in before + old:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        if old:
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.dir / INDEX_FILE)
        self.shards, self.old = self.shards[-1:], []


def _coord_values(values):
    """A swept key's values as a coordinate: numbers stay numbers, anything
    else (strings, arrays) is kept as its TOML-like JSON text."""
    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        return np.asarray(values)
    if all(isinstance(v, str) for v in values):
        return np.asarray(values, dtype=object)
    return np.asarray([json.dumps(v) for v in values], dtype=object)


def _stack(groups, n, count):
    """The records' variables stacked along a new ``run`` dimension; a run
    without a variable (not done, or stopped before its first step) or with
    shorter dimensions is filled with NaN (integer variables become floats
    where a fill is needed). groups: the current records, count of them."""
    templates, sizes, coords = {}, {}, {}
    for g in groups:
        for name, (dims, values, attrs) in g.variables.items():
            templates.setdefault(name, (dims, values.dtype, attrs))
            for d, s in zip(dims, values.shape[1:]):
                if s > sizes.get(d, -1):
                    sizes[d] = s
        for name, var in g.coords.items():
            coords.setdefault(name, var)
    out = {}
    for name, (dims, dtype, attrs) in templates.items():
        shape = tuple(sizes[d] for d in dims)
        full = count == n and all(name in g.variables and g.variables[name][1].shape[1:] == shape for g in groups)
        if dtype.kind in "OUS":
            dtype, fill = object, ""
        elif not full:
            dtype, fill = np.result_type(dtype, np.float64), np.nan
        else:
            fill = 0
        arr = np.full((n,) + shape, fill, dtype=dtype)
        for g in groups:
            var = g.variables.get(name)
            if var is not None:
                v = var[1]
                arr[(g.runs,) + tuple(slice(0, s) for s in v.shape[1:])] = v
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
    records = Records.of(records)
    groups = records.current()
    data, coords = _stack(groups, n, len(records))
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
        column = [default] * n
        for g in groups:
            values = g.attrs.get(name)
            if values is not None:
                for i, v in zip(g.runs.tolist(), values):
                    column[i] = v
        return column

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
