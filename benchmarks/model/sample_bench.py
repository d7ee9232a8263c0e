"""ESS per second of the two samplers on a 3-field posterior.

    python benchmarks/model/sample_bench.py [--quick] [--workers N] [--json FILE]

The posterior of the cooling rate, La's diffusivity prefactor (sampled as
its log) and the hold, from the two traverses of one crystal in
examples/fit (profile_rate_La.csv, profile_rate_La2.csv) at the examples'
resolution (81 points, 400 steps), under normal priors on the rate and the
hold and a lognormal one on D0. BlackJAX's NUTS (runs carrying the exact
tangent, one chain per worker; by default 8 chains of 50 warm-up
transitions and 200 draws under the MAP's Laplace metric) against emcee's
ensemble (runs without sensitivities, each move's walkers sent as one batch
per worker; by default 32 walkers x 2000 steps, a quarter burn-in). Prints
per sampler the sampling time, model evaluations, the smallest bulk and
tail ESS, the largest R-hat, bulk ESS per second, the diagnostics' verdict
and where the time went (sample.json's timing).
"""
import argparse
import json
import pathlib
import sys
import tempfile
import time

import movifront_model

HERE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "fit"
NAMES = ["path.cooling_rate_K_per_day", "species.La.D0", "path.hold_days"]
PRIORS = ["path.cooling_rate_K_per_day=normal:10:4", "species.La.D0=lognormal:3e-5:1",
          "path.hold_days=normal:1.5:0.5"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="short chains (a smoke run, not a measurement)")
    ap.add_argument("--workers", type=int, default=None, help="Dask workers (default: one per walker/chain)")
    ap.add_argument("--json", metavar="FILE")
    ap.add_argument("--methods", default="emcee,nuts")
    ap.add_argument("--chains", type=int, default=8, help="NUTS chains (default 8)")
    ap.add_argument("--tune", type=int, default=50, help="NUTS warm-up steps per chain (default 50)")
    ap.add_argument("--draws", type=int, default=200, help="NUTS draws per chain (default 200)")
    ap.add_argument("--walkers", type=int, default=32, help="emcee walkers (default 32)")
    ap.add_argument("--steps", type=int, default=2000, help="emcee steps, a quarter burn-in (default 2000)")
    args = ap.parse_args(argv)
    data = {"A/1": str(HERE / "profile_rate_La.csv"), "A/2": str(HERE / "profile_rate_La2.csv")}
    settings = {"emcee": dict(walkers=args.walkers, draws=200 if args.quick else args.steps),
                "nuts": dict(chains=args.chains, tune=50 if args.quick else args.tune,
                             draws=50 if args.quick else args.draws)}
    rows = []
    for method in args.methods.split(","):
        with tempfile.TemporaryDirectory() as out:
            t = time.perf_counter()
            _, d = movifront_model.sample(HERE / "start.toml", data, NAMES, priors=PRIORS, spot=3.0, method=method,
                                          out=out, workers=args.workers, plots=False, seed=1, **settings[method])
            wall = time.perf_counter() - t
        ess = min(min(d.ess_bulk.values()), min(d.ess_tail.values()))
        row = {"method": method, "settings": settings[method], "sampling_s": round(d.sampling_time_s, 1),
               "wall_s": round(wall, 1), "evaluations": d.evaluations, "infeasible": d.infeasible,
               "min_ess_bulk": round(min(d.ess_bulk.values()), 1), "min_ess_tail": round(min(d.ess_tail.values()), 1),
               "max_rhat": round(max(d.rhat.values()), 4), "ess_per_s": round(min(d.ess_bulk.values()) / d.sampling_time_s, 2),
               "divergences": d.divergences, "converged": d.converged, "reasons": d.reasons,
               "tau": {k: round(v, 1) for k, v in d.tau.items()}, "timing": d.timing}
        rows.append(row)
        print("%-6s %7.1f s %7d evals  ESS bulk %7.1f tail %7.1f  R-hat %.4f  ESS/s %6.2f  %s"
              % (method, d.sampling_time_s, d.evaluations, row["min_ess_bulk"], row["min_ess_tail"], row["max_rhat"],
                 row["ess_per_s"], "converged" if d.converged else "NOT converged"), flush=True)
        print("       time: %s" % ", ".join("%s %s" % kv for kv in d.timing.items()), flush=True)
        del ess
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
