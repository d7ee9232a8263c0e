"""Snapshots of movifront_model's results, to show that a change of the
package's layout changes none of them by a single bit.

    python tools/snapshot.py save DIR [--examples FOLDER]
    python tools/snapshot.py compare BEFORE AFTER

`save` runs a fixed set of configs through the public API only
(movifront_model.run, .fit, .sweep), so one and the same script drives the
package before and after its modules move, and writes into DIR:

    inputs/                      the example config and profiles the fits read
    props/                       property modules of the first N reference species
    runs/GROUP/CASE/ENGINE/      run.nc of each config on both engines (a
                                 stopped run's too, with its checkpoint.npz)
    sweep/sweep.nc               a 2 x 2 sweep on a local Dask cluster
    fits/rate/, fits/rate_La/    fit.json and fitted.toml of the shipped fits
    checkpoint/interrupted/      a run interrupted part way: checkpoint.npz, run.nc
    checkpoint/straight/         the same config run straight through
    about.json                   where the package came from (not compared)

`compare` compares every file of BEFORE with the same file of AFTER and
prints one line per file; netCDF variables and npz arrays must agree in
name, dims, dtype and every byte (NaN where NaN), attributes too, except
those that record when, how long and from which command a run was made.
It then resumes BEFORE's interrupted run with the installed package (the
AFTER one: run compare with its interpreter) and checks the result against
BEFORE's straight run. The exit status is 1 on any difference.
"""
import argparse
import contextlib
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

# One BLAS thread: a fit's SVD then gives the same bits on a machine with
# any number of cores (and in the sweep's workers, which inherit this).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402

ENGINES = ("native", "python")

# ---------------------------------------------------------------------------
# The configs
# ---------------------------------------------------------------------------

SMALL = {"grid.n": 31, "time.steps": 40, "output.save_every": 7}
# Every parameter a run carries a sensitivity to, in the package's order.
ALL_PARAMETERS = ["path.offset", "main.D0", "main.Cref", "geometry.cell_loss", "main.Ea", "main.water_factor",
                  "main.Tref", "main.Hs", "main.Czirc", "path.start_K", "path.hold_days",
                  "path.cooling_rate_K_per_day", "path.duration_days"]
# The bare engines compared on these stop on no check: with every check
# warning, a run through the API ends where the engine itself ends it.
WARN_ALL = {"health.finite": "warn", "health.negative": "warn", "health.boundary_rows": "warn",
            "health.peclet": "warn", "health.budget": "warn"}

# (name, overrides, trace species: None for all of the reference set, N for its first N)
ENGINE_CASES = [
    ("default-sensitivity", {}, None),
    ("no-sensitivity", {"sensitivity.parameters": []}, None),
    ("hold-cool-all-parameters", {"path.kind": "hold-cool", "sensitivity.parameters": ALL_PARAMETERS}, None),
    ("hold-cool-trace-laws", {"path.kind": "hold-cool",
                              "sensitivity.parameters": ["species.La.D0", "main.Czirc", "species.Rb.Ea",
                                                         "path.duration_days", "species.Sr.A"]}, None),
    ("sr-offset-3", {"sensitivity.parameters": ["species.Sr.A", "path.offset"]}, 3),
    ("power-grid-1", {"grid.law": "power", "grid.power": 2.5, "sensitivity.parameters": ["main.D0"]}, 1),
    ("uniform-grid-3", {"grid.law": "uniform", "sensitivity.parameters": ["main.Cref", "path.offset"]}, 3),
    ("kpl-cell-loss-3", {"time.power": 1.0, "main.kpl": 0.2, "sensitivity.parameters": ["geometry.cell_loss"]}, 3),
    ("hold-cool-every-step-6", {"path.kind": "hold-cool", "output.save_every": 1}, 6),
    ("grid-101", {"grid.n": 101, "time.steps": 30}, None),
    ("round-off-floor-2", {"solver.tol": 1e-17}, 2),
    ("grid-401-long-newton", {"grid.n": 401, "time.steps": 10, "sensitivity.parameters": []}, None),
]

# Runs that the engine itself stops (on the grid of 21 nodes). The two that
# dissolve start from an undersaturated melt, which a run through the API
# refuses before the first step: their folders hold refused.txt.
STOP_CASES = [
    ("dissolved", {"path.offset": 60.0, "time.steps": 600}),
    ("dissolving-in-newton", {"path.offset": 60.0, "geometry.seed_radius": 5.0, "time.steps": 60}),
    ("maxiter", {"solver.maxiter": 1}),
    ("slow", {"solver.maxiter": 4, "solver.tol": 1e-17}),
]

# Runs with the health checks as configured: they pass, warn and stop.
HOOKED = {**SMALL, "grid.n": 41, "output.save_every": 8, "sensitivity.parameters": ["path.offset", "main.D0"]}
COOLING = {"path.points": [[0, 1100], [1.5, 1100], [2.5, 900]]}
UNIFORM = {"time.power": 1.0, "time.steps": 200}
GEOMETRY_WARNS = {**COOLING, "health.boundary_rows": "warn", "health.peclet": "warn"}
CHECKED_CASES = [
    ("ok", {}),
    ("health-stop", COOLING),
    ("geometry-warns", GEOMETRY_WARNS),
    ("everything-warns", {**GEOMETRY_WARNS, "health.negative": "warn", "health.finite": "warn"}),
    ("checks-off", {**COOLING, "health.boundary_rows": "off", "health.peclet": "off", "health.negative": "off",
                    "health.budget": "off"}),
    ("floor", {"solver.tol": 1e-17}),
    ("kpl-budget-warns", {"main.kpl": 0.2, "health.budget_max": 1e-9}),
    ("budget-stop", {"main.kpl": 0.2, "health.budget": "error", "health.budget_max": 1e-2}),
    ("uniform-steps", UNIFORM),
    ("uniform-kpl-floor", {**UNIFORM, "main.kpl": 0.2, "health.budget_max": 1e-9, "solver.tol": 1e-17}),
    ("min-radius", {"health.min_radius": 3.0}),
    ("dissolves", {"path.points": [[0, 1100], [1, 1100], [10, 1250]]}),
]

# A quick sweep: so coarse a grid sits at the slowest species' Peclet bound,
# so the geometric checks warn rather than stop its runs.
SWEEP_BASE = {"grid.n": 21, "time.steps": 20, "health.peclet": "warn", "health.boundary_rows": "warn"}
SWEEP_VARY = ["path.offset=-10.0,0.0", "main.D0=0.0013,0.0026"]

# The interrupted run: warnings and content leaving through the wall, so the
# checkpoint's monitor carries more than zeros; Ctrl-C after step 25.
CHECKPOINT_CONFIG = {**HOOKED, **GEOMETRY_WARNS, "health.negative": "warn", "main.kpl": 0.2,
                     "checkpoint.every": 10}
INTERRUPT_AT = 25

FIT_INPUTS = ("start.toml", "profile_rate.csv", "profile_rate_La.csv")
# (folder, data, fitted fields, fitted as logarithms): the README's two fits.
FITS = [
    ("rate", "profile_rate.csv", "path.cooling_rate_K_per_day", ()),
    ("rate_La", "profile_rate_La.csv", "path.cooling_rate_K_per_day,species.La.D0", ("species.La.D0",)),
]
FIT_SPOT = 3.0

PROPS_TEMPLATE = '''"""The first {n} species of the property set {name}: each function returns
their entries alone (a new array on every call); its named parameters are
the whole set's."""
import importlib


class First:
    def __init__(self, full):
        self.full = full
        self.SPECIES = tuple(full.SPECIES[:{n}])
        self.PARAMETERS = dict(full.PARAMETERS)
        self.PARAMETER_INFO = dict(getattr(full, "PARAMETER_INFO", {{}}))

    def TraceDiff(self, Thj, xh2o):
        return self.full.TraceDiff(Thj, xh2o)[:{n}].copy()

    def DTraceDiff(self, Thj, xh2o):
        return self.full.DTraceDiff(Thj, xh2o)[:{n}].copy()

    def Kdd(self, Thj):
        return self.full.Kdd(Thj)[:{n}].copy()

    def DKdd(self, Thj):
        return self.full.DKdd(Thj)[:{n}].copy()

    def with_parameters(self, values):
        return First(self.full.with_parameters(values))

    def parameter_derivatives(self, name, Thj, xh2o):
        dD, dK = self.full.parameter_derivatives(name, Thj, xh2o)
        return dD[:{n}].copy(), dK[:{n}].copy()


_set = First(importlib.import_module({name!r}))
SPECIES, PARAMETERS, PARAMETER_INFO = _set.SPECIES, _set.PARAMETERS, _set.PARAMETER_INFO
TraceDiff, DTraceDiff, Kdd, DKdd = _set.TraceDiff, _set.DTraceDiff, _set.Kdd, _set.DKdd
with_parameters, parameter_derivatives = _set.with_parameters, _set.parameter_derivatives
'''


# ---------------------------------------------------------------------------
# save
# ---------------------------------------------------------------------------

@contextlib.contextmanager
def working_directory(path):
    old = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


def run_into(folder, config, **kw):
    """Runs config with its files written into folder; returns (status, steps done).
    A stopped run has written its results (and checkpoint) there too; a
    config refused before the first step leaves refused.txt, the error."""
    import movifront_model

    try:
        ds = movifront_model.run(config, out=folder, plots=False, **kw)
    except movifront_model.RunStopped as e:
        ds = e.dataset
    except movifront_model.MovifrontError as e:
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "refused.txt").write_text("%s (exit %d): %s\n" % (type(e).__name__, e.exit_status, e))
        return "refused (%s)" % type(e).__name__, 0
    return ds.attrs["status"], int(ds.attrs["steps_done"])


def save_runs(root, props_module):
    import movifront_model

    cases = [("default", "default", {})]
    for name, overrides, ntr in ENGINE_CASES:
        extra = {} if ntr in (None, 6) else {"properties": props_module(ntr)}
        cases.append(("engines", name, {**SMALL, **WARN_ALL, **overrides, **extra}))
    cases.append(("engines", "peclet-warns", {**SMALL, "health.peclet": "warn"}))
    for name, overrides in STOP_CASES:
        cases.append(("stops", name, {**SMALL, **WARN_ALL, "grid.n": 21, **overrides}))
    for name, overrides in CHECKED_CASES:
        cases.append(("checks", name, {**HOOKED, **overrides}))
    cases.append(("examples", "fit-start", movifront_model.load_config(str(root / "inputs" / "start.toml"))))
    for group, name, config in cases:
        for engine in ENGINES:
            folder = root / "runs" / group / name / engine
            if isinstance(config, dict):
                cfg = movifront_model.load_config(None, {**config, "engine": engine})
            else:
                cfg = config.replace({"engine": engine})
            status, done = run_into(folder, cfg)
            print("  runs/%s/%s/%s: %s after %d steps" % (group, name, engine, status, done))


def save_sweep(root):
    import movifront_model

    with tempfile.TemporaryDirectory(prefix="snapshot-sweep-") as tmp:
        ds = movifront_model.sweep(overrides=SWEEP_BASE, vary=SWEEP_VARY, workers=2, out=tmp, figure=False)
        (root / "sweep").mkdir(parents=True)
        shutil.copy2(Path(tmp) / "sweep.nc", root / "sweep" / "sweep.nc")
    print("  sweep/sweep.nc: %d runs, %d ok" % (ds.attrs["runs"], ds.attrs["runs_ok"]))


def save_fits(root):
    import movifront_model

    # Run from inputs/ with plain file names, so fit.json names its data the same whatever DIR is.
    with working_directory(root / "inputs"):
        for folder, data, names, log in FITS:
            result = movifront_model.fit("start.toml", data, names, spot=FIT_SPOT, log=log,
                                         out=root / "fits" / folder, plots=False)
            print("  fits/%s: %s, chi2/dof %.6g, %d runs" % (folder, ", ".join(result.names),
                                                             result.chi2_per_dof, result.runs))


def save_checkpoint(root):
    import movifront_model

    def ctrl_c(k, steps, t, Xs):
        if k == INTERRUPT_AT:
            raise KeyboardInterrupt

    cfg = movifront_model.load_config(None, CHECKPOINT_CONFIG)
    folder = root / "checkpoint" / "interrupted"
    try:
        movifront_model.run(cfg, out=folder, plots=False, progress=ctrl_c)
    except movifront_model.Interrupted as e:
        print("  checkpoint/interrupted: %s" % e)
    else:
        raise SystemExit("snapshot: the run to interrupt was not interrupted")
    if not (folder / "checkpoint.npz").is_file():
        raise SystemExit("snapshot: the interrupted run left no checkpoint.npz")
    status, done = run_into(root / "checkpoint" / "straight", cfg)
    print("  checkpoint/straight: %s after %d steps" % (status, done))


def save(args):
    root = Path(args.dir).resolve()
    if root.exists() and any(root.iterdir()):
        raise SystemExit("snapshot: %s is not empty" % root)
    examples = Path(args.examples).resolve()
    (root / "inputs").mkdir(parents=True, exist_ok=True)
    for name in FIT_INPUTS:
        shutil.copy2(examples / name, root / "inputs" / name)

    import movifront_model

    # Property modules of the reference set's first N species, imported by
    # module name from DIR/props: a run records the name (not a path that
    # would differ between two snapshots) and the file's hash.
    props = root / "props"
    props.mkdir()
    sys.path.insert(0, str(props))
    sys.dont_write_bytecode = True     # no __pycache__ among the files compared
    reference = movifront_model.load_config()["properties"]

    def props_module(n):
        name = "snapshot_first%d" % n
        path = props / (name + ".py")
        if not path.exists():
            path.write_text(PROPS_TEMPLATE.format(n=n, name=reference))
        return name

    about = {"python": sys.version, "executable": sys.executable, "movifront_model": movifront_model.__file__,
             "version": movifront_model.__version__, "examples": str(examples)}
    (root / "about.json").write_text(json.dumps(about, indent=2) + "\n")
    print("saving into %s with %s" % (root, movifront_model.__file__))
    save_runs(root, props_module)
    save_checkpoint(root)
    save_fits(root)
    save_sweep(root)
    print("saved %d files" % sum(1 for p in root.rglob("*") if p.is_file()))
    return 0


# ---------------------------------------------------------------------------
# compare
# ---------------------------------------------------------------------------

# Attributes of a run or a sweep that record when, for how long and from
# which command it was made, not what it computed.
IGNORED_ATTRS = {"started", "run_time_s", "command_line"}
# Per-run variables of a sweep that are wall-clock durations.
IGNORED_VARIABLES = {"run_time_s", "task_time_s"}
# The Dask worker's address (host and a port chosen at random) a sweep's run
# went to: only whether a run has one is compared.
WORKER_VARIABLE = "worker"
# fit.json entries that hold a duration or a command line; "data" is a path.
IGNORED_FIT_KEYS = {"wall_time_s", "command_line"}
NOT_COMPARED = {"about.json"}


class Differs(Exception):
    """The first difference found between two files."""


def _at(flat, shape):
    """The text of the index of a flat position, "" in a 0-d array."""
    return str([int(i) for i in np.unravel_index(flat, shape)]) if shape else ""


def check_array(what, a, b):
    """a and b alike in dtype, shape and every byte (NaN where NaN)."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype:
        raise Differs("%s: dtype %s != %s" % (what, a.dtype, b.dtype))
    if a.shape != b.shape:
        raise Differs("%s: shape %s != %s" % (what, a.shape, b.shape))
    if a.dtype.kind == "O":
        x, y = a.ravel().tolist(), b.ravel().tolist()
        for i, (u, v) in enumerate(zip(x, y)):
            if type(u) is not type(v) or u != v:
                raise Differs("%s%s: %r != %r" % (what, _at(i, a.shape), u, v))
        return
    if a.dtype.kind in "fc":
        equal = np.array_equal(a, b, equal_nan=True)
    else:
        equal = np.array_equal(a, b)
    if equal and a.tobytes() == b.tobytes():
        return
    x = a.reshape(-1).view(np.uint8).reshape(a.size, a.dtype.itemsize)
    y = b.reshape(-1).view(np.uint8).reshape(b.size, b.dtype.itemsize)
    i = int(np.flatnonzero(np.any(x != y, axis=1))[0])
    u, v = a.reshape(-1)[i], b.reshape(-1)[i]
    note = "" if not equal else " (equal values, other bits: a signed zero or a NaN payload)"
    raise Differs("%s%s: %r != %r%s" % (what, _at(i, a.shape), u, v, note))


def check_value(what, a, b):
    """An attribute's values: the same type and bits, or the same text."""
    if isinstance(a, (str, bytes)) or isinstance(b, (str, bytes)):
        if type(a) is not type(b) or a != b:
            if isinstance(a, str) and isinstance(b, str):
                i = next((k for k, (u, v) in enumerate(zip(a, b)) if u != v), min(len(a), len(b)))
                raise Differs("%s: texts differ at character %d: %r != %r"
                              % (what, i, a[max(0, i - 30):i + 30], b[max(0, i - 30):i + 30]))
            raise Differs("%s: %r != %r" % (what, a, b))
        return
    if type(a) is not type(b):
        raise Differs("%s: type %s != %s (%r, %r)" % (what, type(a).__name__, type(b).__name__, a, b))
    check_array(what, a, b)


def check_attrs(what, a, b, ignored=()):
    keys_a, keys_b = set(a) - set(ignored), set(b) - set(ignored)
    if keys_a != keys_b:
        raise Differs("%s: attributes only in BEFORE %s, only in AFTER %s"
                      % (what, sorted(keys_a - keys_b), sorted(keys_b - keys_a)))
    for key in sorted(keys_a):
        check_value("%s attribute %s" % (what, key), a[key], b[key])


def nc_groups(path):
    """Every group of a netCDF file, "" for the root."""
    import h5netcdf

    found = []

    def walk(group, name):
        found.append(name)
        for child in group.groups:
            walk(group.groups[child], (name + "/" + child) if name else child)

    with h5netcdf.File(path, "r") as f:
        walk(f, "")
    return found


def read_nc(path, group):
    """A group of a netCDF file as stored: no decoding of times, fill values or scales."""
    import xarray as xr

    with xr.open_dataset(path, engine="h5netcdf", group=group or None, decode_cf=False,
                         mask_and_scale=False, decode_times=False, decode_timedelta=False) as ds:
        return ds.load()


def compare_nc(a, b):
    groups = nc_groups(a)
    if groups != nc_groups(b):
        raise Differs("groups %s != %s" % (groups, nc_groups(b)))
    for group in groups:
        where = "group %s: " % group if group else ""
        x, y = read_nc(a, group), read_nc(b, group)
        check_attrs(where.rstrip(": ") or "file", x.attrs, y.attrs, IGNORED_ATTRS)
        names = set(x.variables) - IGNORED_VARIABLES
        if names != set(y.variables) - IGNORED_VARIABLES:
            raise Differs("%svariables only in BEFORE %s, only in AFTER %s"
                          % (where, sorted(names - set(y.variables)), sorted(set(y.variables) - names)))
        if dict(x.sizes) != dict(y.sizes):
            raise Differs("%sdimensions %s != %s" % (where, dict(x.sizes), dict(y.sizes)))
        for name in sorted(names):
            u, v = x.variables[name], y.variables[name]
            what = "%svariable %s" % (where, name)
            if u.dims != v.dims:
                raise Differs("%s: dims %s != %s" % (what, u.dims, v.dims))
            check_attrs(what, u.attrs, v.attrs)
            if name == WORKER_VARIABLE:
                check_array(what + " (has a worker)", u.values != "", v.values != "")
            else:
                check_array(what, u.values, v.values)


def compare_npz(a, b):
    with np.load(a, allow_pickle=False) as x, np.load(b, allow_pickle=False) as y:
        if sorted(x.files) != sorted(y.files):
            raise Differs("arrays only in BEFORE %s, only in AFTER %s"
                          % (sorted(set(x.files) - set(y.files)), sorted(set(y.files) - set(x.files))))
        for name in sorted(x.files):
            check_array("array %s" % name, x[name], y[name])


def _fit_doc(path):
    doc = json.loads(Path(path).read_text())
    for key in IGNORED_FIT_KEYS:
        doc.pop(key, None)
    if doc.get("data") is not None:
        doc["data"] = os.path.basename(doc["data"])
    return doc


def compare_fit_json(a, b):
    x, y = _fit_doc(a), _fit_doc(b)
    for key in sorted(set(x) | set(y)):
        if key not in x or key not in y:
            raise Differs("%s only in %s" % (key, "BEFORE" if key in x else "AFTER"))
        # The text of the numbers: JSON keeps the shortest repr, so this is their bits.
        if json.dumps(x[key], sort_keys=True) != json.dumps(y[key], sort_keys=True):
            raise Differs("%s: %s != %s" % (key, json.dumps(x[key], sort_keys=True)[:200],
                                            json.dumps(y[key], sort_keys=True)[:200]))


def compare_bytes(a, b):
    x, y = Path(a).read_bytes(), Path(b).read_bytes()
    if x != y:
        i = next((k for k, (u, v) in enumerate(zip(x, y)) if u != v), min(len(x), len(y)))
        raise Differs("bytes differ at offset %d (sizes %d, %d)" % (i, len(x), len(y)))


def compare_file(a, b):
    if a.suffix == ".nc":
        compare_nc(a, b)
    elif a.suffix == ".npz":
        compare_npz(a, b)
    elif a.name == "fit.json":
        compare_fit_json(a, b)
    else:
        compare_bytes(a, b)


def files_of(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*")
            if p.is_file() and "__pycache__" not in p.parts}


def check_resume(before):
    """Resumes BEFORE's interrupted run with the package installed here;
    the result must be BEFORE's straight run."""
    import movifront_model

    with tempfile.TemporaryDirectory(prefix="snapshot-resume-") as tmp:
        folder = Path(tmp) / "interrupted"
        shutil.copytree(before / "checkpoint" / "interrupted", folder)
        movifront_model.run(resume=folder, plots=False)
        if (folder / "checkpoint.npz").exists():
            raise Differs("the finished resumed run left its checkpoint.npz")
        compare_nc(folder / "run.nc", before / "checkpoint" / "straight" / "run.nc")


def compare(args):
    before, after = Path(args.before).resolve(), Path(args.after).resolve()
    for root in (before, after):
        about = root / "about.json"
        if about.is_file():
            info = json.loads(about.read_text())
            print("%s: saved with %s" % (root, info.get("movifront_model")))
    fa, fb = files_of(before) - NOT_COMPARED, files_of(after) - NOT_COMPARED
    differences = 0
    for name in sorted(fa | fb):
        if name not in fa or name not in fb:
            print("DIFF %s: only in %s" % (name, "BEFORE" if name in fa else "AFTER"))
            differences += 1
            continue
        try:
            compare_file(before / name, after / name)
        except Differs as e:
            print("DIFF %s: %s" % (name, e))
            differences += 1
        else:
            print("ok   %s" % name)
    if "checkpoint/interrupted/checkpoint.npz" in fa:
        import movifront_model
        try:
            check_resume(before)
        except Differs as e:
            print("DIFF resume of BEFORE's checkpoint/interrupted: %s" % e)
            differences += 1
        else:
            print("ok   resume of BEFORE's checkpoint/interrupted with %s equals checkpoint/straight/run.nc"
                  % movifront_model.__file__)
    else:
        print("DIFF resume: BEFORE has no checkpoint/interrupted/checkpoint.npz")
        differences += 1
    compared = len(fa | fb) + 1
    print("%d of %d compared files and checks differ" % (differences, compared) if differences
          else "all %d compared files and checks agree" % compared)
    return 1 if differences else 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="snapshot.py", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("save", help="run the fixed set of configs and write their results into DIR")
    s.add_argument("dir", metavar="DIR")
    s.add_argument("--examples", default=str(Path(__file__).resolve().parents[1] / "examples" / "fit"),
                   metavar="FOLDER", help="folder of start.toml and the profiles (default: examples/fit "
                                          "of this checkout)")
    c = sub.add_parser("compare", help="compare two snapshots file by file and resume BEFORE's checkpoint")
    c.add_argument("before", metavar="BEFORE")
    c.add_argument("after", metavar="AFTER")
    args = p.parse_args(argv)
    return save(args) if args.command == "save" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
