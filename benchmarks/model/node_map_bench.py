#!/usr/bin/env python3
"""The MAP of a 20-node temperature path, and what its gradient costs.

    python benchmarks/model/node_map_bench.py [--seed N] [--nodes 20] [--repeat 5] [--json out.json]

The truth is drawn at random from the seed: a cooling path from about
1100 K to about 1000 K over ten days with a reheating pulse (a Gaussian in
time, its height, centre and width drawn), sampled at the nodes. The
crystal of examples/fit/start.toml (the examples' resolution: 81 grid
points, 400 steps) grown along it is sampled every 2 um through a 3 um spot
for Sr, La and Yb with a 3 % uncertainty and noise of that size. The fit
moves every node's temperature from a straight cooling path between the
true end points, under a smoothness prior (path=smooth:SCALE), a box on
the first node and one over the whole path (the range the truths are drawn
from), with the runs' exact Jacobian.

Printed: the plain run's time and the time of a run carrying the tangents
of every node, as a ratio (the gradient's cost in plain runs); the MAP's
wall time, model runs, its distance from the truth (rms and largest, K)
and the objective at the MAP and at the truth. One core for every library; run times are medians of interleaved runs.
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
from movifront_model.studies.fit.traverse import synthetic_traverse  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
START = HERE.parents[1] / "examples" / "fit" / "start.toml"
SPECIES = ("Sr", "La", "Yb")
DAYS = 10.0
#: Every truth lies within these, K (1090..1110 K at the start, 990..1010 K
#: at the end, a pulse of at most 40 K).
LOWEST, HIGHEST = 980.0, 1150.0


def truth_nodes(rng, n):
    """[[days, K], ...] of a random cooling path with a reheating pulse."""
    t = np.linspace(0.0, DAYS, n)
    start, end = rng.uniform(1090.0, 1110.0), rng.uniform(990.0, 1010.0)
    height, centre, width = rng.uniform(10.0, 40.0), rng.uniform(3.0, 7.0), rng.uniform(0.7, 1.5)
    T = start + (end - start) * t / DAYS + height * np.exp(-0.5 * ((t - centre) / width) ** 2)
    return [[float(a), float(b)] for a, b in zip(t, T)]


def base_config(nodes):
    return movifront_model.load_config(START, {"path.kind": "nodes", "path.start_K": 1100.0, "path.hold_days": 1.5,
                                               "path.duration_days": 10.0, "path.cooling_rate_K_per_day": 100.0 / 8.5,
                                               "path.nodes": nodes})


def measured(cfg, rng):
    """The traverse of the crystal the config grows: every 2 um from 4 um to
    2 um inside the rim, a 3 um spot, 3 % uncertainty and noise."""
    ds = movifront_model.run(cfg)
    positions = np.arange(4.0, Zoning(ds["front_radius"].values, ds["rim"].values).radius - 2.0, 2.0)
    return synthetic_traverse(ds, positions, SPECIES, 3.0, 0.03, rng)


def gradient_cost(cfg, keys, repeat):
    plain = cfg.replace({"sensitivity.parameters": []})
    carried = cfg.replace({"sensitivity.parameters": keys})
    movifront_model.run(plain)
    times = {"plain": [], "carried": []}
    for _ in range(repeat):
        for name, c in (("plain", plain), ("carried", carried)):
            t = time.perf_counter()
            movifront_model.run(c)
            times[name].append(time.perf_counter() - t)
    return statistics.median(times["plain"]), statistics.median(times["carried"])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--smooth", type=float, default=10.0, help="scale of the smoothness prior, K")
    ap.add_argument("--json", default=None)
    args = ap.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    truth = truth_nodes(rng, args.nodes)
    cfg = base_config(truth)
    keys = ["path.node.%d.T" % k for k in range(args.nodes)]
    plain, carried = gradient_cost(cfg, keys, args.repeat)
    print("run: plain %.4f s, carrying %d node tangents %.4f s: the gradient costs %.2f plain runs"
          % (plain, args.nodes, carried, carried / plain))
    data = measured(cfg, rng)
    T0, T1 = truth[0][1], truth[-1][1]
    start = [[t, T0 + (T1 - T0) * t / DAYS] for t, _ in truth]
    # A box on the first node (its temperature known to 10 K) and one over
    # the whole path: the range the truths are drawn from.
    priors = ["path=smooth:%g" % args.smooth, "path=box:0:0:%g:%g" % (T0 - 10.0, T0 + 10.0),
              "path=box:0:%g:%g:%g" % (DAYS, LOWEST, HIGHEST)]
    with tempfile.TemporaryDirectory() as out:
        t = time.perf_counter()
        result = movifront_model.fit(base_config(start), data, keys, priors=priors, out=out, plots=False)
        wall = time.perf_counter() - t
    # The objective (chi2 of the data plus the priors' z.z) at the MAP and at
    # the truth: a truth of lower objective would say the fit stopped in
    # another minimum.
    problem = result.extra["problem"]
    objective = {}
    for name, values in (("map", result.estimate), ("truth", {k: T for k, (_, T) in zip(keys, truth)})):
        r = problem.residuals(problem.theta_of(values))
        objective[name] = float(r @ r)
    est = np.array([result.estimate[k] for k in keys])
    true = np.array([T for _, T in truth])
    err = est - true
    print("MAP of %d nodes: %.2f s, %d model runs, %s; |MAP - truth| rms %.2f K, largest %.2f K (node %d); "
          "median 1 sigma %.2f K" % (args.nodes, wall, result.runs, "converged" if result.success else "NOT converged",
                                     np.sqrt(np.mean(err ** 2)), np.max(np.abs(err)), int(np.argmax(np.abs(err))),
                                     float(np.median([result.sigma[k] for k in keys]))))
    print("objective (data chi2 + prior z.z, %d data): %.1f at the MAP, %.1f at the truth"
          % (problem.rows, objective["map"], objective["truth"]))
    doc = {"seed": args.seed, "nodes": args.nodes, "plain_run_s": plain, "carried_run_s": carried,
           "gradient_cost_runs": carried / plain, "map_wall_s": wall, "map_runs": result.runs,
           "success": result.success, "rms_error_K": float(np.sqrt(np.mean(err ** 2))),
           "max_error_K": float(np.max(np.abs(err))), "objective": objective, "truth": truth, "estimate": est.tolist()}
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(doc, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
