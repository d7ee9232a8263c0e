#!/usr/bin/env python3
"""Where a fit's trial run goes: the engine's C++ loop against the Python
around it, per run of the examples' 3-parameter fit.

    python benchmarks/model/fit_overhead.py [--repeat N] [--profile] [--json out.json]

The fit is the README's traverse examples/fit/profile_rate_La.csv from
examples/fit/start.toml with a 3 um spot, fitting the cooling rate and the
La and Yb diffusivities (the two fitted as logarithms). Each trial run is
the fit problem's evaluation (studies.fit.fitting.FitProblem); the C++
loop is movifront_model._native.run less the Python callbacks it makes (the
health checks' after_step), timed by wrapping both; everything else in the
evaluation is the run's Python: the Model's build and its property tables,
the checks, the hooks, the Datasets made (a fit makes them for its start
and its optimum only) and sampling the zoning. The parts are timed the
same way, per trial run; the figures are medians over the fits.
--profile prints cProfile's heaviest functions of one more fit. One core
for every library.
"""
import argparse
import collections
import cProfile
import json
import os
import pathlib
import pstats
import statistics
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import movifront_model  # noqa: E402
from movifront_model import _native  # noqa: E402
from movifront_model.engine import native as native_engine  # noqa: E402
from movifront_model.problem import model as model_module  # noqa: E402
from movifront_model.runner import api, hooks  # noqa: E402
from movifront_model.studies.fit import Traverse, fitting, traverse  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "fit"
NAMES = ["path.cooling_rate_K_per_day", "species.La.D0", "species.Yb.D0"]
LOG = NAMES[1:]
TIMES = collections.defaultdict(float)


def timed(owner, name, label):
    """Wraps owner.name so that its time adds to TIMES[label]."""
    fn = getattr(owner, name)

    def wrapper(*args, **kwargs):
        t = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            TIMES[label] += time.perf_counter() - t
    setattr(owner, name, wrapper)


class _Native:
    """movifront_model._native with its run timed."""
    run = staticmethod(_native.run)


def instrument():
    native_engine._native = _Native
    timed(_Native, "run", "C++ loop")
    timed(hooks.RunHooks, "after_step", "callbacks (health checks)")
    timed(api, "prepare", "model build and checks")
    timed(model_module.Model, "property_table", "  of which property tables")
    timed(model_module, "species_derivatives", "  of which trace law derivatives")
    timed(api, "RunHooks", "hooks made")
    timed(traverse.Zoning, "sample", "zoning sampled")
    timed(traverse.Zoning, "__init__", "zoning made")
    timed(api.results, "to_dataset", "Datasets made")
    evaluation = "evaluate_records" if hasattr(fitting.FitProblem, "evaluate_records") else "evaluate"
    timed(fitting.FitProblem, evaluation, "trial run")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeat", type=int, default=5, help="fits timed (default 5)")
    p.add_argument("--profile", action="store_true", help="also print cProfile's heaviest functions of a fit")
    p.add_argument("--json", help="write the figures to this file")
    args = p.parse_args(argv)
    cfg = movifront_model.load_config(EXAMPLE / "start.toml")
    data = Traverse.read(EXAMPLE / "profile_rate_La.csv", spot=3.0)
    instrument()
    fitting.fit(cfg, data, NAMES, log=LOG)      # warm-up
    rows = []
    for _ in range(args.repeat):
        TIMES.clear()
        result = fitting.fit(cfg, data, NAMES, log=LOG)
        row = {k: v / result.runs for k, v in TIMES.items()}
        row["C++ loop"] -= row.get("callbacks (health checks)", 0.0)
        rows.append(row)
    split = {k: statistics.median(r.get(k, 0.0) for r in rows) for k in rows[0]}
    trial, engine = split["trial run"], split["C++ loop"]
    print("%d runs per fit; per trial run (medians of %d fits):" % (result.runs, args.repeat))
    for k, v in split.items():
        print("  %-34s %7.2f ms" % (k, v * 1e3))
    print("Python around the C++ loop: %.2f ms of %.2f ms, %.1f %% of a trial run (goal at most 10 %%)"
          % ((trial - engine) * 1e3, trial * 1e3, 100.0 * (trial - engine) / trial))
    if args.profile:
        native_engine._native = _native
        prof = cProfile.Profile()
        prof.enable()
        fitting.fit(cfg, data, NAMES, log=LOG)
        prof.disable()
        pstats.Stats(prof).sort_stats("tottime").print_stats(15)
    if args.json:
        pathlib.Path(args.json).parent.mkdir(parents=True, exist_ok=True)
        with open(args.json, "w") as fh:
            json.dump({"runs": result.runs, "per_run_s": split, "python_share": (trial - engine) / trial}, fh,
                      indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
