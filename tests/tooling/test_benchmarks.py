"""The benchmark runner keeps working and its peers agree with movifront.

Each case runs benchmarks/kernels/run.py in its own interpreter on the smallest
selection that still times every candidate of every kernel: the runner checks
each peer against movifront first and exits non-zero if one disagrees, so a
wrong peer (or a kernel that drifted from its peers) fails here. Numba is left
out to keep the run short; the peers it compiles are checked whenever the
runner runs with it.
"""
import json
import os
import subprocess
import sys

import pytest

import movifront

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "benchmarks")
RUN = os.path.join(BENCHMARKS, "kernels", "run.py")

# Importing a module that sys.modules maps to None raises ImportError: the
# runner then has to skip that library's rows and still finish.
LAUNCH = (
    "import runpy, sys\n"
    "for name in sys.argv[1].split(','):\n"
    "    if name: sys.modules[name] = None\n"
    "sys.argv = [sys.argv[2]] + sys.argv[3:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


def run_quick(tmp_path, hidden):
    out = tmp_path / "bench.json"
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(movifront.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    env["MOVIFRONT_BENCH_MALLOC"] = "system"  # no re-exec: the hidden modules must stay hidden
    args = [sys.executable, "-c", LAUNCH, hidden, RUN, "--quick", "--no-numba", "--sizes", "8", "1000",
            "--ntr", "1", "--rounds", "3", "--batch", "2e-4", "--json", str(out)]
    proc = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
    return proc, (json.loads(out.read_text()) if out.exists() else None)


@pytest.mark.parametrize("hidden, peers", [
    ("", {"thomas_vecteurs": {"dgtsv", "solve_banded"}, "functionF": {"numpy"},
          "jacobianF": {"numpy"},
          "functionFTr": {"np+dgtsv", "np+banded", "np+dgtsv-stacked"},
          "derivativeFTr": {"np+dgtsv", "np+banded", "np+lapack-stacked"}}),
    ("scipy,numba", {"thomas_vecteurs": set(), "functionF": {"numpy"}, "jacobianF": {"numpy"},
                     "functionFTr": set(), "derivativeFTr": set()}),
], ids=["numpy+scipy", "numpy-only"])
def test_quick_run_checks_peers_and_reports_every_ratio(tmp_path, hidden, peers):
    if "scipy" not in hidden:
        pytest.importorskip("scipy")
    proc, doc = run_quick(tmp_path, hidden)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # the trace kernels are also checked bit for bit against the NumPy
    # assembly solved by the kernels' own elimination (not timed)
    exact = {k: {"np+thomas"} if k.endswith("Tr") else set() for k in peers}
    assert {k: {p for p, ok in v.items() if ok} for k, v in doc["check"].items()} == \
        {k: peers[k] | exact[k] for k in peers}
    seen = {(c["kernel"], c["n"]) for c in doc["cases"]}
    assert seen == {(k, n) for k in peers for n in (8, 1000)}
    for c in doc["cases"]:
        floors = {"calls", "calls-min"} | ({"write", "traffic"} if c["n"] >= 1000 else set())
        assert set(c["ratios"]) == peers[c["kernel"]] | floors, (c["kernel"], c["n"])
        assert all(r["median"] > 0 for r in c["ratios"].values())
    assert doc["targets"] and all(t["met"] in (True, False) for t in doc["targets"]
                                  if t["vs"] in peers[t["kernel"]] | {"calls", "traffic"})


def test_model_run_benchmark_times_a_run(tmp_path):
    out = tmp_path / "model.json"
    script = os.path.join(BENCHMARKS, "model", "model_run.py")
    proc = subprocess.run([sys.executable, script, "--set", "grid.n=11", "--set", "time.steps=5",
                           "--repeat", "2", "--json", str(out)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    assert figures["steps"] == 5 and len(figures["runs_s"]) == 2 and figures["min_s"] > 0
    assert "native engine, 5 steps, 11 points, 6 species, 1 sensitivities" in proc.stdout


RUN_MODEL = os.path.join(BENCHMARKS, "model", "run_model_bench.py")


def test_whole_run_benchmark_checks_the_engines_and_reports_every_ratio(tmp_path):
    pytest.importorskip("scipy")
    out = tmp_path / "runs.json"
    args = [sys.executable, RUN_MODEL, "--steps", "40", "--rounds", "1", "--no-numba", "--no-floor", "--no-ivp",
            "--cases", "default", "no-sensitivity", "--json", str(out)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    doc = json.loads(out.read_text())
    assert [c["case"] for c in doc["cases"]] == ["default", "no-sensitivity"]
    for case in doc["cases"]:
        assert case["steps"] == 40
        assert case["check"] == {"native": "bit-identical", "python": "bit-identical",
                                 "python+numpy": "agrees to 1e-9"}
        assert set(case["ratios"]) == {"python", "python+numpy"}
        assert all(r["median"] > 0 for r in case["ratios"].values())
    assert {(t["case"], t["against"]) for t in doc["targets"]} == {("default", "python")}


@pytest.mark.big
def test_whole_run_benchmark_checks_its_compiled_loop_and_solve_ivp_before_timing(tmp_path):
    # The whole-step Numba loop must agree with the native engine (the
    # runner exits non-zero when it does not) and solve_ivp is timed at a
    # tolerance that matches the native run's error.
    pytest.importorskip("numba")
    pytest.importorskip("scipy")
    out = tmp_path / "peers.json"
    args = [sys.executable, RUN_MODEL, "--steps", "40", "--rounds", "1", "--no-floor",
            "--cases", "no-sensitivity", "--json", str(out)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (case,) = json.loads(out.read_text())["cases"]
    assert case["check"]["numba loop"].startswith("agrees to ")
    assert case["check"]["numba loop"].endswith(", same Newton counts")
    assert case["check"]["solve_ivp"].startswith("BDF rtol ")
    assert {"numba loop", "solve_ivp"} <= set(case["ratios"])


def test_whole_run_benchmark_gives_the_health_checks_share(tmp_path):
    out = tmp_path / "runs.json"
    args = [sys.executable, RUN_MODEL, "--steps", "40", "--rounds", "1", "--no-numba", "--no-floor",
            "--cases", "default", "--health", "--json", str(out)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (case,) = json.loads(out.read_text())["cases"]
    assert case["check"]["native+checks"] == case["check"]["python+checks"] == "bit-identical"
    assert case["checks_share"]["median"] > -1.0
    assert ("default", "checks share") in {(t["case"], t["against"]) for t in json.loads(out.read_text())["targets"]}
    assert "health checks on the native engine:" in proc.stdout


def test_model_run_benchmark_times_the_health_checks_too(tmp_path):
    out = tmp_path / "model.json"
    script = os.path.join(BENCHMARKS, "model", "model_run.py")
    proc = subprocess.run([sys.executable, script, "--set", "grid.n=41", "--set", "time.steps=5", "--health",
                           "--repeat", "2", "--json", str(out)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    assert figures["health_min_s"] > 0 and "health_share" in figures
    assert "with the health checks: min" in proc.stdout


def test_fit_benchmark_compares_the_exact_jacobian_with_differences(tmp_path):
    script = os.path.join(BENCHMARKS, "model", "bench_fit.py")
    out = tmp_path / "fit.json"
    proc = subprocess.run([sys.executable, script, "--case", "rate", "--set", "grid.n=21", "--set",
                           "time.steps=60", "--set", "health.peclet=warn", "--set", "health.boundary_rows=warn",
                           "--repeat", "1", "--json", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    rows = {r["jacobian"]: r for r in figures["fits"]}
    assert set(rows) == {"exact", "2-point", "3-point"}
    # The same optimum whichever Jacobian found it.
    assert all(r["optima_apart_sigma"] < 1e-2 for r in rows.values())
    assert rows["exact"]["model_runs"] < rows["2-point"]["model_runs"]


def test_node_map_benchmark_fits_a_node_path(tmp_path):
    out = tmp_path / "nodes.json"
    script = os.path.join(BENCHMARKS, "model", "node_map_bench.py")
    proc = subprocess.run([sys.executable, script, "--nodes", "5", "--repeat", "1", "--json", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(out.read_text())
    assert doc["nodes"] == 5 and len(doc["estimate"]) == 5 and doc["gradient_cost_runs"] > 1.0
    assert doc["objective"]["map"] <= doc["objective"]["truth"]
