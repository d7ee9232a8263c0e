#!/usr/bin/env python3
"""A 10-field joint MAP fit on one core: a shared path and laws, three
crystals with two nuisance fields each.

    python benchmarks/model/joint_fit_bench.py [--repeat N] [--json FILE]

Three crystals of examples/fit/start.toml at the examples' resolution (81
points, 400 steps) are made at a true cooling rate of 12 K/day with La
diffusing at 5e-5 m^2/s; each has its own hold (1.5, 1.0, 2.0 days) and its
own temperature offset (0, +4, -4 K), and one traverse (Sr, La, Yb every
2 um through a 3 um spot, 3 % noise). The fit starts from start.toml (9
K/day, the reference set's D0s, every hold 1.5 days, no offset) and fits
the shared rate and the D0 of Sr, La and Yb (as logs) and each crystal's
hold and offset, under weak normal priors on the nuisances (a MAP fit).

Printed: the fit's wall time (median of --repeat), its model runs and
iterations, the time per run and the share of the wall time spent in the
runs, and how far the estimates lie from the truth in sigmas. BLAS and
OpenMP are held to one thread; no Dask.
"""
import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

import movifront_model  # noqa: E402
from movifront_model.studies.fit import Zoning  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "fit"
RATE = "path.cooling_rate_K_per_day"
SHARED = [RATE, "species.Sr.D0", "species.La.D0", "species.Yb.D0"]
CRYSTALS = {"A": {"path.hold_days": 1.5, "path.offset": 0.0},
            "B": {"path.hold_days": 1.0, "path.offset": 4.0},
            "C": {"path.hold_days": 2.0, "path.offset": -4.0}}
TRUTH = {RATE: 12.0, "species.La.D0": 5e-5}
SPECIES = ("Sr", "La", "Yb")


def make_traverse(path, changes, seed):
    cfg = movifront_model.load_config(EXAMPLE / "start.toml", dict(TRUTH, **changes))
    ds = movifront_model.run(cfg)
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    positions = np.arange(4.0, zoning.radius - 2.0, 2.0)
    names = list(ds["species"].values)
    rng = np.random.default_rng(seed)
    columns, table = ["position_um"], [positions]
    for s in SPECIES:
        value, _ = zoning.sample(positions, np.full(len(positions), names.index(s)), 3.0)
        sigma = 0.03 * np.abs(value)
        columns += [s, s + "_sigma"]
        table += [value + sigma * rng.normal(size=len(value)), sigma]
    lines = [",".join(columns)] + [",".join("%.6g" % v for v in row) for row in np.column_stack(table)]
    path.write_text("\n".join(lines) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="fits timed (default 3; the median is printed)")
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args(argv)
    names = SHARED + ["%s:%s" % (c, k) for c in CRYSTALS for k in ("path.hold_days", "path.offset")]
    priors = ["%s:path.hold_days=normal:1.5:0.5" % c for c in CRYSTALS] + \
             ["%s:path.offset=normal:0:10" % c for c in CRYSTALS]
    with tempfile.TemporaryDirectory() as tmp:
        data = {}
        for i, (c, changes) in enumerate(CRYSTALS.items()):
            data[c] = pathlib.Path(tmp) / ("%s.csv" % c)
            make_traverse(data[c], changes, seed=30 + i)
        walls, result = [], None
        for _ in range(args.repeat):
            t = time.perf_counter()
            result = movifront_model.fit(EXAMPLE / "start.toml", {c: str(p) for c, p in data.items()}, names,
                                         spot=3.0, log=["species.%s.D0" % s for s in SPECIES], priors=priors)
            walls.append(time.perf_counter() - t)
    wall = statistics.median(walls)
    truth = dict(TRUTH, **{"%s:%s" % (c, k): v for c, ch in CRYSTALS.items() for k, v in ch.items()})
    pulls = {n: (result.estimate[n] - truth[n]) / result.sigma[n] for n in names if n in truth}
    row = {"fields": len(names), "wall_s": round(wall, 2), "walls_s": [round(w, 2) for w in walls],
           "runs": result.runs, "nfev": result.extra["nfev"], "njev": result.extra["njev"],
           "run_time_s": round(result.extra["run_time_s"], 2),
           "ms_per_run": round(1000 * result.extra["run_time_s"] / result.runs, 1),
           "success": result.success, "chi2_per_dof": round(result.chi2 / result.dof, 3),
           "pulls_sigma": {n: round(v, 2) for n, v in pulls.items()}}
    print("10-field joint MAP, 3 crystals, one core: %.2f s (median of %d), %d runs (%d residual, %d Jacobian "
          "evaluations), %.1f ms per run, runs %.0f %% of the time, chi2/dof %.2f, %s"
          % (wall, len(walls), row["runs"], row["nfev"], row["njev"], row["ms_per_run"],
             100.0 * result.extra["run_time_s"] / walls[-1], row["chi2_per_dof"],
             "converged" if result.success else "NOT converged: " + result.message))
    print("estimate - truth, in sigmas: " + ", ".join("%s %+.2f" % kv for kv in row["pulls_sigma"].items()))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(row, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
