#!/usr/bin/env python3
"""Recovery of random node paths by sampling: how often the truth lies in the 95 % band.

    python benchmarks/model/node_recovery_bench.py [--truths 5] [--seed 1] [--nodes 6] [--draws 300]
                                                   [--chains 2] [--json out.json]

Each truth is drawn at random from the seed (never chosen), as the MAP
benchmark draws them (node_map_bench.truth_nodes): a cooling from about
1100 K to about 1000 K over ten days with a reheating pulse (a Gaussian in
time; height, centre and width drawn), sampled at equally spaced nodes. The crystal grown along it is read as two traverses (every
2 um from 4 um through a 3 um spot, and every 3 um from 3 um through a
2 um spot) for Sr, La and Yb with a 3 % uncertainty and noise of that size.
The nodes are sampled by NUTS from a straight cooling between the true
ends under path=smooth, a broad path=level:1050:100 and a 20 K box on the
start. Printed per truth: the share of the path's time (the bands' grid)
at which the truth lies in the pointwise 95 % band, the worst R-hat, the
least bulk ESS and the sampling time; at the end how many truths are
covered at >= 90 % of the time. Asserts nothing.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

import movifront_model  # noqa: E402
from movifront_model.studies.fit import Zoning  # noqa: E402
from movifront_model.studies.fit.joint import DataSet  # noqa: E402
from movifront_model.studies.fit.traverse import synthetic_traverse  # noqa: E402
from movifront_model.studies.sample import envelope  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from node_map_bench import DAYS, truth_nodes  # noqa: E402  (the MAP benchmark's random truths)

SPECIES = ("Sr", "La", "Yb")
RESOLUTION = {"grid.n": 51, "time.steps": 100}


def config(nodes):
    return movifront_model.load_config(dict(RESOLUTION, **{"path.kind": "nodes", "path.nodes": nodes}))


def traverses(cfg, rng):
    ds = movifront_model.run(cfg)
    radius = Zoning(ds["front_radius"].values, ds["rim"].values).radius
    return [DataSet("A/1", synthetic_traverse(ds, np.arange(4.0, radius - 2.0, 2.0), SPECIES, 3.0, 0.03, rng)),
            DataSet("A/2", synthetic_traverse(ds, np.arange(3.0, radius - 2.0, 3.0), SPECIES, 2.0, 0.03, rng))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--truths", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nodes", type=int, default=6)
    ap.add_argument("--draws", type=int, default=300)
    ap.add_argument("--chains", type=int, default=2)
    ap.add_argument("--smooth", type=float, default=20.0, help="scale of the smoothness prior, K")
    ap.add_argument("--json", default=None)
    args = ap.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    keys = ["path.node.%d.T" % k for k in range(args.nodes)]
    rows = []
    for i in range(args.truths):
        truth = truth_nodes(rng, args.nodes)
        data = traverses(config(truth), rng)
        T0, T1 = truth[0][1], truth[-1][1]
        start = config([[t, T0 + (T1 - T0) * t / DAYS] for t, _ in truth])
        priors = ["path=smooth:%g" % args.smooth, "path=level:1050:100",
                  "path=box:0:0:%g:%g" % (round(T0) - 10.0, round(T0) + 10.0)]
        with tempfile.TemporaryDirectory() as out:
            t = time.perf_counter()
            idata, diag = movifront_model.sample(start, data, keys, priors=priors, out=out, workers=0,
                                                 chains=args.chains, draws=args.draws, seed=i + 1, predictive=0,
                                                 plots=False)
            wall = time.perf_counter() - t
        grid, b = envelope.bands(idata)
        true = np.interp(grid, [p[0] for p in truth], [p[1] for p in truth])
        inside = float(np.mean((true >= b["low95"]) & (true <= b["high95"])))
        row = {"truth": truth, "inside95": inside, "rhat_max": max(diag.rhat.values()),
               "ess_bulk_min": min(diag.ess_bulk.values()), "divergences": diag.divergences,
               "sampling_s": diag.sampling_time_s, "wall_s": wall, "ratios": diag.identifiability}
        rows.append(row)
        print("truth %d: inside the 95 %% band %.0f %% of the time; R-hat <= %.3f, bulk ESS >= %.0f, %d divergences, "
              "%.1f s sampling" % (i, 100 * inside, row["rhat_max"], row["ess_bulk_min"], row["divergences"],
                                   row["sampling_s"]), flush=True)
    good = sum(r["inside95"] >= 0.9 for r in rows)
    print("%d of %d truths inside the 95 %% band at >= 90 %% of the time (mean share %.0f %%)"
          % (good, len(rows), 100 * np.mean([r["inside95"] for r in rows])))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"args": vars(args), "rows": rows}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
