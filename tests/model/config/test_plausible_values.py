"""Values a config allows that most likely are a unit slip (a melt below
~900 K: °C typed as K; a diffusivity above ~1e-8 m^2/s: um^2/s typed as
m^2/s) are no refusal: the run goes on, and one warning line each, naming
the value and the slip, is in the summary and the Dataset's attributes (a
run the slip then stops too)."""
import pytest

from movifront_model.cli import main
from movifront_model.output import results

# Coarse and short, every geometric check a warning: these runs are about their inputs.
QUICK = {"grid.n": 15, "time.steps": 12, "sensitivity.parameters": [], "health.peclet": "warn", "health.negative": "warn",
         "health.boundary_rows": "warn", "health.budget": "off"}
HUGE_D = '''import numpy as np
SPECIES = ("A", "B")
def TraceDiff(T, x):
    return np.array([1e-12, 3e-6 * T / 1000.0])
def DTraceDiff(T, x):
    return np.array([0.0, 3e-9])
def Kdd(T):
    return np.array([0.5, 2.0])
def DKdd(T):
    return np.zeros(2)
'''

COLD = "a temperature in °C typed as K?"
FAST = "a value in um^2/s typed as m^2/s?"
CASES = [
    ("default", {}, []),
    ("warm-enough", {"path.points": [[0.0, 1000.0], [10.0, 905.0]]}, []),
    ("points-in-celsius", {"path.points": [[0.0, 850.0], [10.0, 780.0]]},
     ["path.points: the melt reaches 780 K (at 10 days), below ~900 K where it would have crystallised: %s "
      "(780 °C is 1053.15 K)" % COLD]),
    ("hold-cool-in-celsius", {"path.kind": "hold-cool", "path.start_K": 850.0, "path.cooling_rate_K_per_day": 1.0},
     ["path.start_K: the melt reaches 841.5 K (at 10 days)"]),
    ("offset-takes-it-cold", {"path.offset": -250.0}, ["path.points: the melt reaches 750 K (at 10 days)"]),
    ("path-file-in-celsius", {"path.file": "T.csv"}, ["path.file: the melt reaches 820 K (at 4 days)"]),
    ("main-D0-in-um2", {"main.D0": 1e5, "path.points": [[0.0, 1100.0], [0.05, 1099.0]]},
     ["main.D0 = 100000 m^2/s: the main species' diffusivity reaches 7.83e-05 m^2/s at 1099.99 K, above ~1e-08 "
      "m^2/s: %s (7.83e-05 um^2/s is 7.83e-17 m^2/s)" % FAST]),
    # Over the whole path the crystal then outgrows its cell: the stopped run names the likely cause too.
    ("main-D0-stops-the-run", {"main.D0": 1e5}, ["main.D0 = 100000 m^2/s: the main species' diffusivity reaches"]),
    ("law-parameter-in-um2", {"species.La.D0": 2e7}, ["species.La.D0 = 2e+07: La's diffusivity reaches"]),
    ("property-set", {"properties": "huge.py"},
     ["property set %s: B's diffusivity reaches 3.3e-06 m^2/s at 1100 K, above ~1e-08 m^2/s: " + FAST]),
]


@pytest.mark.parametrize("sets, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_likely_unit_slip_is_warned_about_and_the_run_goes_on(tmp_path, monkeypatch, capsys, request, sets,
                                                                expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "T.csv").write_text("time_days,T_K\n0,1000\n4,820\n8,950\n")
    (tmp_path / "huge.py").write_text(HUGE_D)
    argv = ["run", "--no-plots", "--out", str(tmp_path / "out")]
    for key, value in dict(QUICK, **sets).items():
        argv += ["--set", "%s=%s" % (key, value if not isinstance(value, str) else '"%s"' % value)]
    assert main(argv) == (4 if "main-D0-stops" in request.node.name else 0)
    captured = capsys.readouterr()
    printed = [line[len("warning: "):] for line in (captured.out + captured.err).splitlines()
               if line.startswith("warning: ") and ("°C" in line or "m^2/s" in line)]
    attrs = results.read(tmp_path / "out" / "run.nc").attrs
    stored = attrs.get("plausibility_warnings")
    assert (stored is None) == (not expected)
    stored = stored.split("\n") if stored else []
    assert printed == stored and len(stored) == len(expected)
    for line, start in zip(stored, expected):
        if "%s" in start:
            start = start % (tmp_path / "huge.py")
        assert line.startswith(start), line
