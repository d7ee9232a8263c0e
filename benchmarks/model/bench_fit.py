#!/usr/bin/env python3
"""Fits with the runs' exact Jacobian against the same fits with least_squares'
finite differences.

    python benchmarks/model/bench_fit.py [--quick] [--json out.json]

Each case fits the synthetic traverse examples/fit/profile_rate_La.csv from
examples/fit/start.toml, once with the exact Jacobian (every model run
carries the forward sensitivities to all fitted fields) and once each with
least_squares' "2-point" and "3-point" differences (plain runs), from the
same start. Recorded per fit: model runs, run-equivalents (runs weighted by
their cost: a run carrying P sensitivities counts as its measured time over
a plain run's), wall time, and how far the optima lie apart in units of the
exact fit's sigma. Beside them, the cost of carrying sensitivities per
parameter, as a fraction of a plain run.

One core for every library; the timings are medians of repeated runs.
"""
import argparse
import json
import os
import pathlib
import statistics
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import movifront_model  # noqa: E402
from movifront_model.studies.fit import Traverse, fit  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parents[1] / "examples" / "fit"
RATE = "path.cooling_rate_K_per_day"
CASES = [
    ("rate", [RATE], []),
    ("rate+La.D0", [RATE, "species.La.D0"], ["species.La.D0"]),
    ("rate+La.D0+Yb.D0", [RATE, "species.La.D0", "species.Yb.D0"], ["species.La.D0", "species.Yb.D0"]),
    ("rate+duration+La.D0+Yb.D0", [RATE, "path.duration_days", "species.La.D0", "species.Yb.D0"],
     ["species.La.D0", "species.Yb.D0"]),
    ("rate+D0 and A of La, Yb, Sr", [RATE] + ["species.%s.%s" % (s, p) for s in ("La", "Yb", "Sr") for p in ("D0", "A")],
     ["species.%s.D0" % s for s in ("La", "Yb", "Sr")]),
]


def cost_ratios(cfg, cases, repeat):
    """Median time of a run carrying each case's sensitivities over a plain
    run, the runs interleaved so that the machine's noise falls on all alike."""
    configs = {"": cfg}
    configs.update({name: cfg.replace({"sensitivity.parameters": fields}) for name, fields, _ in cases})
    times = {k: [] for k in configs}
    for _ in range(repeat):
        for k, c in configs.items():
            t = time.perf_counter()
            movifront_model.run(c)
            times[k].append(time.perf_counter() - t)
    plain = statistics.median(times[""])
    return plain, {k: statistics.median(v) / plain for k, v in times.items() if k}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="a coarser model (n = 41, 150 steps) and fewer repeats")
    p.add_argument("--json", default=None, help="write the figures to this file")
    p.add_argument("--case", action="append", default=[], choices=[c[0] for c in CASES],
                   help="run only this case (repeatable)")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE", dest="sets",
                   help="override a field of the example's config (as for movifront-model run)")
    p.add_argument("--repeat", type=int, default=None, help="runs per timing of the cost ratios")
    args = p.parse_args(argv)
    changes = ["grid.n=41", "time.steps=150"] if args.quick else []
    cfg = movifront_model.load_config(EXAMPLE / "start.toml", changes + args.sets)
    data = Traverse.read(EXAMPLE / "profile_rate_La.csv", spot=3.0)
    cases = CASES[:3] + CASES[4:] if args.quick else CASES
    if args.case:
        cases = [c for c in CASES if c[0] in args.case]
    plain, ratio = cost_ratios(cfg, cases, args.repeat or (5 if args.quick else 15))
    print("plain run %.4f s; a run carrying P sensitivities costs, per parameter, this fraction of a plain run:"
          % plain)
    for name, fields, _ in cases:
        print("  %-30s P=%d  %.3f" % (name, len(fields), (ratio[name] - 1.0) / len(fields)))

    rows = []
    print("%-30s %-7s %5s %8s %8s %10s" % ("case", "jac", "runs", "run-eq", "wall s", "apart/sigma"))
    for name, fields, log in cases:
        out = {}
        for jac in ("exact", "2-point", "3-point"):
            t = time.perf_counter()
            r = fit(cfg, data, fields, log=log, jacobian=jac)
            # The exact fit's runs carry the sensitivities; the others are plain.
            out[jac] = (r, time.perf_counter() - t, r.runs * (ratio[name] if jac == "exact" else 1.0))
        exact = out["exact"][0]
        for jac, (r, wall, eq) in out.items():
            apart = max(abs(exact.estimate[f] - r.estimate[f]) / exact.sigma[f] for f in fields)
            print("%-30s %-7s %5d %8.1f %8.2f %10.1e" % (name, jac, r.runs, eq, wall, apart))
            rows.append({"case": name, "fields": fields, "jacobian": jac, "model_runs": r.runs,
                         "run_equivalents": eq, "wall_time_s": wall, "chi2": r.chi2,
                         "estimate": r.estimate, "sigma": r.sigma, "optima_apart_sigma": apart})
        for jac in ("2-point", "3-point"):
            print("%-30s exact: %.1fx fewer run-equivalents, %.1fx less wall time than %s"
                  % ("", out[jac][2] / out["exact"][2], out[jac][1] / out["exact"][1], jac))
    if args.json:
        pathlib.Path(args.json).parent.mkdir(parents=True, exist_ok=True)
        with open(args.json, "w") as fh:
            json.dump({"plain_run_s": plain, "cost_ratio": ratio, "fits": rows}, fh, indent=2, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())
