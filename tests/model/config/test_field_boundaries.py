"""Every config field at its boundaries, through the command line.

The table is generated from the schema: for each field the values at and
just beyond its range, tiny, huge, zero, negative and non-finite numbers,
integral floats for integer fields, numbers beyond every float and values
of the wrong type. Each is run on a small config through
``movifront_model.cli.main``; every one must end in exit 0 with finite
results, exit 2 with exactly one line "error: ..." naming the field, or
(for a value the field takes) a run stopped by a check or the physics
(exit 3 or 4) whose last line is the one error and whose kept steps are
finite. Never a traceback, a warning or a second line of a refusal.

A value outside the field's own range or of the wrong type must be refused
(exit 2). A numeric field without both bounds, or a field of a kind the
table does not know, fails the table: a new field needs its boundaries.
"""
import math

import numpy as np
import pytest

from movifront_model import cli
from movifront_model.config import SCHEMA
from movifront_model.config.schema import HOLD_COOL_FIELDS, T_MAX, T_MIN, DAYS_MAX, toml_value
from movifront_model.output import results

# A small run: 31 points, 40 steps, no sensitivities, no figures. The coarse
# grid puts the reference set's slowest species just past the Peclet bound,
# so that check warns here instead of stopping every run at its first step.
BASE = {"grid.n": 31, "time.steps": 40, "sensitivity.parameters": [], "output.plots": False,
        "checkpoint.every": 0, "health.peclet": "warn"}
HOLD_COOL = {"path.kind": "hold-cool"}

HUGE_INT = 10 ** 400      # beyond every float
NUMBERS = (0.0, -1.0, 5e-324, 1e-300, 1e300, 1.7e308, -1.7e308, math.nan, math.inf, -math.inf, 10 ** 30, HUGE_INT)
WRONG = ('"x"', "true", "{ a = 1 }")

REFUSED, ANY = "refused", "any"


def _number_cases(f):
    """(TOML text, expectation) for a numeric field: its bounds and just past
    them, the common extremes, and for an integer field integral floats."""
    lo, hi = f.lo, f.hi

    def expect(v):
        if f.kind == "int":
            return ANY if isinstance(v, int) and lo <= v <= hi else REFUSED
        try:
            x = float(v)
        except OverflowError:
            return REFUSED
        inside = math.isfinite(x) and (lo < x or (x == lo and not f.lo_open)) and x <= hi
        return ANY if inside else REFUSED

    values = [lo, hi] + ([] if isinstance(f.default, list) else [f.default])
    if f.kind == "int":
        values += [lo - 1, hi + 1, float(lo), float(hi), float(f.default), 2.5]
    else:
        values += [float(np.nextafter(lo, -math.inf)), float(np.nextafter(lo, math.inf)),
                   float(np.nextafter(hi, math.inf))]
    cases = [(toml_value(v), expect(v)) for v in values + list(NUMBERS)]
    if f.kind == "floats":
        top = toml_value(float(hi))
        cases += [("[%s]" % top, ANY), ("[%s, %s]" % (top, top), ANY), ("[nan]", REFUSED), ('["x"]', REFUSED)]
    else:
        cases.append(("[%s]" % toml_value(lo), REFUSED))
    return cases + [(w, REFUSED) for w in WRONG]


def _points_cases(f):
    t, T = DAYS_MAX, (T_MIN, T_MAX)
    ok = [[[0.0, T[0]], [1.0, T[0]]], [[0.0, T[1]], [1.0, T[1]]], [[-t, 1100.0], [t, 1000.0]],
          [[0.0, 1100.0], [1e-300, 1000.0]], [[0.0, 1100.0], [1e-9, 1100.0], [10.0, 1000.0]]]
    bad = [[[0.0, 1100.0]], [[0.0, 1100.0], [0.0, 1000.0]], [[1.0, 1100.0], [0.0, 1000.0]],
           [[0.0, 1100.0], [1.0, 0.0]], [[0.0, 1100.0], [1.0, -5.0]], [[0.0, 1100.0], [1.0, 1e300]],
           [[0.0, 1100.0], [1.0, T[0] / 2]], [[0.0, 1100.0], [1.0, math.nan]], [[0.0, 1100.0], [math.inf, 1000.0]],
           [[0.0, 1100.0], [2 * t, 1000.0]], [[0.0, 1100.0], [1.0, 1000.0, 5.0]], [1.0, 2.0]]
    return ([(toml_value(p), ANY) for p in ok] + [(toml_value(p), REFUSED) for p in bad]
            + [('[["0", 1100], [1, 1000]]', REFUSED), ("[]", REFUSED), ("1100.0", REFUSED)])


def _keys_cases(f):
    from movifront_model.config import SENSITIVITY_PARAMETERS

    cases = [("[]", ANY), ('["nope"]', REFUSED), ('["path.offset", "path.offset"]', REFUSED),
             ('["species.Rb.D0"]', ANY), ("[1]", REFUSED), ('"path.offset"', REFUSED)]
    # Each parameter alone and all together, on a path of each kind.
    for extra in ({}, HOLD_COOL):
        cases += [(toml_value([p]), ANY, extra) for p in SENSITIVITY_PARAMETERS]
        cases.append((toml_value(list(SENSITIVITY_PARAMETERS)), ANY, extra))
    return cases


def _str_cases(f):
    return [('""', ANY), ('"no_such_module_here"', ANY), ('"/no/such/file.py"', ANY), ("1", REFUSED),
            ("true", REFUSED), ('["x"]', REFUSED)]


def _choice_cases(f):
    return [(toml_value(c), ANY) for c in f.choices] + [('"nope"', REFUSED), ("1", REFUSED), ("true", REFUSED)]


def _bool_cases(f):
    return [("true", ANY), ("false", ANY), ('"yes"', REFUSED), ("1", REFUSED)]


KINDS = {"float": _number_cases, "int": _number_cases, "floats": _number_cases, "points": _points_cases,
         "keys": _keys_cases, "str": _str_cases, "choice": _choice_cases, "bool": _bool_cases}


def table():
    """Every (key, TOML text, expectation, extra fields) of the schema's boundaries."""
    rows = []
    for key, f in SCHEMA.items():
        if f.kind not in KINDS:
            raise AssertionError("field %s has the kind %r, which the boundary table does not know: give it "
                                 "cases in %s" % (key, f.kind, __name__))
        if f.kind in ("float", "int", "floats") and (f.lo is None or f.hi is None):
            raise AssertionError("field %s has no complete range (lo=%r, hi=%r): every number a run reads needs "
                                 "both bounds" % (key, f.lo, f.hi))
        for case in KINDS[f.kind](f):
            text, expect = case[:2]
            extra = case[2] if len(case) > 2 else HOLD_COOL if key in HOLD_COOL_FIELDS else {}
            rows.append((key, text, expect, extra))
    return rows


def path_file_rows(folder):
    """path.file cases: CSV files at and past the path's limits."""
    files = {"edges": ([(0, T_MIN), (1, T_MAX)], ANY), "ok": ([(0, 1100), (1.5, 1100), (10, 1000)], ANY),
             "hot": ([(0, 1100), (1, 1e300)], ANY), "cold": ([(0, 1100), (1, T_MIN / 2)], ANY),
             "late": ([(0, 1100), (10 * DAYS_MAX, 1000)], ANY), "nan": ([(0, 1100), (1, "nan")], ANY)}
    rows = []
    for name, (points, expect) in files.items():
        path = folder / ("%s.csv" % name)
        path.write_text("time_days,T_K\n" + "".join("%r,%s\n" % (t, T) for t, T in points))
        rows.append(("path.file", toml_value(str(path)), expect, {}))
    return rows


def _names_its_cause(line):
    """Whether a refusal names a field (or the property set or path file it read)."""
    return (any(key in line for key in SCHEMA) or "species." in line
            or line.startswith(("error: property set ", "error: path file ")))


def _finite(ds):
    for name, v in ds.data_vars.items():
        a = np.asarray(v.values)
        if a.dtype.kind != "f":
            continue
        if "velocity" in name:
            a = a[..., 1:]      # no velocity at the start, by design
        assert np.isfinite(a).all(), name


def test_every_field_has_boundaries_and_a_new_one_fails_loudly(monkeypatch):
    from movifront_model.config.schema import Field

    assert len(table()) > 10 * len(SCHEMA)
    monkeypatch.setitem(SCHEMA, "grid.extra", Field("grid.extra", 1.0, "", "a field without a range", lo=0.0))
    with pytest.raises(AssertionError, match="grid.extra has no complete range"):
        table()
    monkeypatch.setitem(SCHEMA, "grid.extra", Field("grid.extra", 1.0, "", "a field of a new kind", "matrix"))
    with pytest.raises(AssertionError, match="kind 'matrix'"):
        table()


def test_every_boundary_ends_in_a_result_or_one_line(tmp_path, capsys):
    """The whole table in one test: one pass of ~1,000 cases in a few tens of seconds."""
    failures = []
    base = [x for k, v in BASE.items() for x in ("--set", "%s=%s" % (k, toml_value(v)))]
    rows = table() + path_file_rows(tmp_path)
    for i, (key, text, expect, extra) in enumerate(rows):
        out = tmp_path / ("run%d" % i)
        argv = ["run", "--out", str(out), "--no-plots"] + base
        argv += [x for k, v in extra.items() for x in ("--set", "%s=%s" % (k, toml_value(v)))]
        argv += ["--set", "%s=%s" % (key, text)]
        try:
            status = cli.main(argv)
        except BaseException as e:     # a traceback, or a warning turned into an error
            capsys.readouterr()
            failures.append("%s = %s: raised %s: %s" % (key, text, type(e).__name__, str(e)[:300]))
            continue
        err = capsys.readouterr().err
        lines = err.splitlines()
        what = "%s = %s: exit %s, stderr %r" % (key, text, status, err[-400:])
        if "Traceback" in err or (lines and not lines[-1].startswith("error: ")):
            failures.append(what)
        elif status == 2:
            if len(lines) != 1 or not _names_its_cause(lines[0]):
                failures.append(what)
            elif (out / "run.nc").exists():
                failures.append(what + " (and wrote run.nc)")
        elif expect == REFUSED:
            failures.append(what + " (expected a refusal)")
        elif status == 0:
            if lines:
                failures.append(what)
            else:
                try:
                    _finite(results.read(out / "run.nc"))
                except AssertionError as e:
                    failures.append(what + " (non-finite %s)" % e)
        elif status in (3, 4):
            try:
                _finite(results.read(out / "run.nc"))
            except AssertionError as e:
                failures.append(what + " (non-finite %s)" % e)
        else:
            failures.append(what)
    assert not failures, "%d of %d boundary cases failed:\n%s" % (len(failures), len(rows), "\n".join(failures))


# Values within their fields' ranges that together, or for the run they
# make, cannot work: refused before the first step, naming the fields and why.
MEANINGLESS = [
    ("main.Ea=6e6", "main.Ea = 6000000: Ea/(Rg T) is 722 at 1000 K, the path's lowest temperature; "
                    "exp(-Ea/(Rg T)) underflows beyond 700"),
    ("main.Ea=0", "main.D0 = 0.0013, main.Ea = 0, main.water_factor = 0.3, melt.water = 3: the main diffusivity "
                  "D0 exp(water_factor x) exp(-Ea/(Rg T)) would be 0.0032 m^2/s at 1000 K; it must stay between "
                  "1e-40 and 0.0001 m^2/s"),
    ("main.Tref=1", "main.Hs = 100000, main.Tref = 1: (Hs/Rg) (1/T - 1/Tref) is -1.2e+04 at 1000 K"),
    ("main.Cref=1e-100", "main.Cref = 1e-100, main.Tref = 1150, main.Hs = 100000: the saturation Cref "
                         "exp(-(Hs/Rg) (1/T - 1/Tref)) would be 2.08e-101 at 1000 K"),
    ("path.points=[[0, 1100], [1, 200000]]", "path.points: the path reaches 200000 K; temperatures must stay "
                                             "between 1 and 100000 K"),
    ("time.steps=2", "time.steps = 2: a run needs at least 3 steps; with 2 the first alone would span 2.5 of the "
                     "path's 10 days"),
    ("time.dt=1e12", "time.dt = 1000000000000: the path's 10 days would be 1 step; a run needs at least 3 "
                     "(time.dt <= 288000 s here)"),
    ("time.dt=1e-6", "time.dt = 1e-06: the path's 10 days would take 8.64e+11 steps; a run takes at most 100000000"),
    ("time.power=10 --set time.steps=100000 --set path.points=[[1e8, 1100], [100000010, 1000]]",
     "time.power = 10 with time.steps = 100000: step 1 would have zero length"),
    ("geometry.seed_radius=1e-10", "geometry.seed_radius = 1e-10: the cell (geometry.cell_radius = 250 um) may be "
                                   "at most 1e9 times the seed"),
]


@pytest.mark.parametrize("override, message", MEANINGLESS, ids=[m[0].split(" ")[0] for m in MEANINGLESS])
def test_a_run_that_cannot_mean_anything_is_refused_saying_why(tmp_path, capsys, override, message):
    argv = ["run", "--out", str(tmp_path / "out"), "--no-plots"]
    for part in override.split(" --set "):
        argv += ["--set", part]
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("error: " + message), err
    assert not (tmp_path / "out" / "run.nc").exists()


def test_a_fit_searches_at_least_each_fields_range():
    """A fit's bounds are the quantity's own (a sign, a fraction's 0..1):
    they hold the field's whole range, whose trial values past it are
    refused runs the fit takes as failed points."""
    from movifront_model.config import SENSITIVITY_PARAMETERS

    for key in SENSITIVITY_PARAMETERS:
        f = SCHEMA[key]
        assert f.fit_bounds is not None, key
        lo, hi = f.fit_bounds
        assert (lo is None or lo <= f.lo) and (hi is None or hi >= f.hi), key
