#!/usr/bin/env python3
"""The calibration of fits against data of a converged run: bias in sigma
and 1-sigma coverage of the fitted cooling rate, without the fit's
discretisation-bias refinement (bias="off") and with it (the default).

    python benchmarks/model/fit_bias.py [--seeds 200] [--rates 2,23] [--jobs 4] [--json out.json]

The problem is the fitting example's (examples/fit/start.toml: a hold at
1100 K for 1.5 days, then cooling for the rest of ten days) at a true
cooling rate of 2 K/day and of 23 K/day (just below the fastest the
example's resolution runs to the end: at 24 K/day a run of 101 points fails
the cell Peclet check near 900 K). The data are the zoning of a converged
run (801 points, 12,000 steps: its own discretisation bias is below 0.1
sigma) sampled as examples/fit/make_profiles.py does: Sr, La and Yb every
2 um from 4 um to 2 um inside the rim through a 3 um spot, 3 % uncertainty
and Gaussian noise of that size, one seed per fit. Each fit starts at 0.75 x
the truth at the example's resolution (101 points, 400 steps).

Recorded per rate and mode: the mean of (estimate - truth) / sigma (the bias
in sigma) with its standard error, the share of 1-sigma intervals that
cover the truth (binomial standard error), the fits not converged and why
(bias above the limit, an optimum at the edge of stopped runs), trial runs
that stopped, the median wall time and model runs, and for the refined fits
the bias their first round estimated (mean over seeds) beside the bias that
round had.
"""
import argparse
import json
import math
import os
import pathlib
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

import movifront_model  # noqa: E402
from movifront_model.studies.fit import Traverse, Zoning, fit  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
START = HERE.parents[1] / "examples" / "fit" / "start.toml"
RATE = "path.cooling_rate_K_per_day"
SPECIES = ("Sr", "La", "Yb")
TRUTH_RESOLUTION = {"grid.n": 801, "time.steps": 12000}
FIT_RESOLUTION = {"grid.n": 101, "time.steps": 400}


def truth_data(rate):
    """(positions, noise-free values) of the converged run at this rate."""
    ds = movifront_model.run(movifront_model.load_config(START, dict(TRUTH_RESOLUTION, **{RATE: rate})))
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    positions = np.arange(4.0, zoning.radius - 2.0, 2.0)
    names = list(ds["species"].values)
    values = np.column_stack([zoning.sample(positions, np.full(len(positions), names.index(s)), 3.0)[0]
                              for s in SPECIES])
    return positions, values


def one_fit(args):
    rate, positions, values, seed, mode = args
    sigma = 0.03 * np.abs(values)
    rng = np.random.default_rng(seed)
    data = Traverse(positions, values + sigma * rng.normal(size=values.shape), sigma, SPECIES, spots=3.0,
                    source="seed %d" % seed)
    cfg = movifront_model.load_config(START, dict(FIT_RESOLUTION, **{RATE: 0.75 * rate}))
    t = time.perf_counter()
    try:
        r = fit(cfg, data, [RATE], bias=mode)
    except Exception as exc:   # a fit that cannot start is counted, not fatal to the benchmark
        return {"seed": seed, "error": "%s: %s" % (type(exc).__name__, exc)}
    disc, stops = r.extra["discretisation"], r.extra["stopped_trials"]
    first = disc["rounds"][0]
    return {"seed": seed, "z": (r.estimate[RATE] - rate) / r.sigma[RATE], "success": r.success,
            "message": r.message, "wall": time.perf_counter() - t, "runs": r.runs,
            "edge": stops["at_edge"], "stopped": stops["runs"],
            "first_z": (first["estimate"][RATE] - rate) / first["sigma"][RATE],
            "first_bias": (first.get("bias_sigma") or {}).get(RATE),
            "final_bias": (disc.get("bias_sigma") or {}).get(RATE), "refinements": disc["refinements"],
            "resolution": disc["resolution"], "companion_time": disc["companion_time_s"]}


def summarise(rows):
    ok = [r for r in rows if "z" in r]
    z = np.array([r["z"] for r in ok])
    n = len(z)
    cover = float(np.mean(np.abs(z) <= 1.0)) if n else math.nan
    out = {"fits": len(rows), "failed_to_start": len(rows) - n,
           "bias_sigma": float(np.mean(z)) if n else math.nan,
           "bias_se": float(np.std(z, ddof=1) / math.sqrt(n)) if n > 1 else math.nan,
           "coverage": cover, "coverage_se": math.sqrt(cover * (1 - cover) / n) if n else math.nan,
           "not_converged": sum(not r["success"] for r in ok),
           "not_converged_bias": sum("sigma limit" in r["message"] for r in ok),
           "at_edge": sum(r["edge"] for r in ok), "with_stopped_trials": sum(r["stopped"] > 0 for r in ok),
           "median_wall_s": statistics.median(r["wall"] for r in ok) if ok else math.nan,
           "median_runs": statistics.median(r["runs"] for r in ok) if ok else math.nan,
           "refinements": statistics.median(r["refinements"] for r in ok) if ok else math.nan,
           "median_companion_s": statistics.median(r["companion_time"] for r in ok) if ok else math.nan}
    first = [r["first_bias"] for r in ok if r["first_bias"] is not None]
    if first:
        out["first_round_estimated_bias"] = float(np.mean(first))
        out["first_round_actual_bias"] = float(np.mean([r["first_z"] for r in ok]))
        finals = [r["final_bias"] for r in ok if r["final_bias"] is not None]
        out["final_estimated_bias"] = float(np.mean(finals)) if finals else math.nan
        res = [r["resolution"] for r in ok]
        out["median_final_grid_n"] = statistics.median(x["grid.n"] for x in res)
        out["median_final_steps"] = statistics.median(x.get("time.steps", 0) for x in res)
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seeds", type=int, default=200, help="fits per rate and mode (default 200)")
    p.add_argument("--rates", default="2,23", help="true cooling rates, K/day (default 2,23)")
    p.add_argument("--jobs", type=int, default=4, help="fits at once, one process each (default 4)")
    p.add_argument("--json", default=None, help="write the figures (and every fit's) to this file")
    args = p.parse_args(argv)
    rates = [float(x) for x in args.rates.split(",")]
    figures = {}
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for rate in rates:
            positions, values = truth_data(rate)
            for mode in ("off", "refine"):
                tasks = [(rate, positions, values, seed, mode) for seed in range(args.seeds)]
                rows = list(pool.map(one_fit, tasks))
                s = summarise(rows)
                figures["%g %s" % (rate, mode)] = {"summary": s, "fits": rows}
                print("rate %g K/day, bias=%s: bias %+.3f +- %.3f sigma, 1-sigma coverage %.3f +- %.3f (%d fits); "
                      "not converged %d (bias %d, edge %d), fits with stopped trials %d; median %.2f s, %g runs, "
                      "%g refinements" % (rate, mode, s["bias_sigma"], s["bias_se"], s["coverage"], s["coverage_se"],
                                          s["fits"] - s["failed_to_start"], s["not_converged"],
                                          s["not_converged_bias"], s["at_edge"], s["with_stopped_trials"],
                                          s["median_wall_s"], s["median_runs"], s["refinements"]))
                if "first_round_estimated_bias" in s:
                    print("    first round (101 points, 400 steps): estimated bias %+.3f sigma, actual %+.3f; final "
                          "estimated %+.3f at median grid.n %g, %g steps; companions median %.2f s"
                          % (s["first_round_estimated_bias"], s["first_round_actual_bias"],
                             s["final_estimated_bias"], s["median_final_grid_n"], s["median_final_steps"],
                             s["median_companion_s"]))
                if s["failed_to_start"]:
                    print("    %d fits did not start: %s" % (s["failed_to_start"],
                                                             next(r["error"] for r in rows if "error" in r)[:200]))
                sys.stdout.flush()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=1, default=float) + "\n")


if __name__ == "__main__":
    main()
