#!/usr/bin/env python3
"""Backward Euler against BDF2 (time.scheme) on the default problem: time
error of the front at the saved times against steps, cost per step, and the
steps each needs for a front within 1e-4 (relative, time error only).

    python benchmarks/model/time_scheme_bench.py [--quick]

Reference: the same grid (grid.n 201) with REFERENCE_STEPS BDF2 steps, so
only the time error is measured; every run saves the profiles at the same
ten times (output.save_every = steps / 10 on the power-2 time grid), the
error is the largest |Xs / Xs_ref - 1| over them. The reference's own
error is shown against one of half its steps. Cost per step: the median of
ROUNDS native runs of the default config (6 species, one sensitivity
parameter) over their steps, the schemes interleaved. Then the main
species' content drift (largest relative change of crystal plus melt over
the saved times, output.results.budgets; main.kpl 0, so nothing leaves the
cell) on a path that heats and cools, with the default cell loss and with
the wall held, at the default steps and four times as many.
Prints; asserts nothing.
"""
import argparse
import sys
import time

import numpy as np

from movifront_model import load_config, problem, properties
from movifront_model.engine import native
from movifront_model.output.results import budgets

REFERENCE_STEPS = 96000
STEPS = [250, 500, 1000, 2000, 3000, 6000, 12000, 24000]
ROUNDS = 5
DRIFT_PATH = [[0, 1100], [2, 1100], [3, 1150], [8, 1050]]


def run(steps, scheme, pset, **extra):
    cfg = load_config(None, {"time.steps": steps, "time.scheme": scheme, "output.save_every": steps // 10,
                             "sensitivity.parameters": [], **extra})
    return native.run_model(problem.build(cfg, pset))


def front_error(r, ref):
    at = ref.saved[1:]
    assert np.allclose(ref.times[at], r.times[r.saved[1:]], rtol=1e-12, atol=0.0)
    return float(np.max(np.abs(r.Xs[r.saved[1:]] / ref.Xs[at] - 1.0)))


def steps_for(target, steps, errors):
    """(steps at which the error reaches target, interpolated log-log, or
    extrapolated at the last two counts' order beyond the table; how)."""
    e = np.log(np.asarray(errors))
    s = np.log(np.asarray(steps, dtype=float))
    for i in range(len(e) - 1):
        if e[i] >= np.log(target) >= e[i + 1]:
            f = (np.log(target) - e[i]) / (e[i + 1] - e[i])
            return float(np.exp(s[i] + f * (s[i + 1] - s[i]))), "interpolated"
    f = (np.log(target) - e[-2]) / (e[-1] - e[-2])
    return float(np.exp(s[-2] + f * (s[-1] - s[-2]))), "extrapolated"


def cost_per_step(pset, steps, rounds):
    out = {"euler": [], "bdf2": []}
    models = {s: problem.build(load_config(None, {"time.steps": steps, "time.scheme": s}), pset) for s in out}
    for _ in range(rounds):
        for s, m in models.items():
            t = time.perf_counter()
            native.run_model(m)
            out[s].append((time.perf_counter() - t) / steps)
    return {s: float(np.median(v)) for s, v in out.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer step counts, a coarser reference")
    args = ap.parse_args()
    ref_steps, steps = (24000, STEPS[:5]) if args.quick else (REFERENCE_STEPS, STEPS)
    pset = properties.load(properties.REFERENCE)
    print("time error of the front (max over the saved times, relative), grid.n 201, against %d BDF2 steps"
          % ref_steps)
    ref = run(ref_steps, "bdf2", pset)
    half = run(ref_steps // 2, "bdf2", pset)
    print("  reference against %d steps: %.2e" % (ref_steps // 2, front_error(half, ref)))
    table = {}
    print("%8s  %12s %6s  %12s %6s" % ("steps", "euler", "order", "bdf2", "order"))
    for n in steps:
        table[n] = {s: front_error(run(n, s, pset), ref) for s in ("euler", "bdf2")}
    for i, n in enumerate(steps):
        row = "%8d" % n
        for s in ("euler", "bdf2"):
            order = ""
            if i:
                order = "%.2f" % (np.log(table[steps[i - 1]][s] / table[n][s]) / np.log(n / steps[i - 1]))
            row += "  %12.3e %6s" % (table[n][s], order)
        print(row)
    for s in ("euler", "bdf2"):
        need, how = steps_for(1e-4, steps, [table[n][s] for n in steps])
        print("  %s: steps for 1e-4: %.0f (%s)" % (s, need, how))
    cost = cost_per_step(pset, 3000, 2 if args.quick else ROUNDS)
    print("cost per step, default config (3000 steps, 6 species, 1 parameter), native: euler %.1f us, "
          "bdf2 %.1f us (bdf2 / euler %.3f)" % (cost["euler"] * 1e6, cost["bdf2"] * 1e6, cost["bdf2"] / cost["euler"]))
    print("main species content drift (largest relative change over the saved times), path %s, grid.n 201:"
          % DRIFT_PATH)
    for loss in (0.3, 0.0):
        for n in (3000, 12000):
            row = []
            for s in ("euler", "bdf2"):
                r = run(n, s, pset, **{"path.points": DRIFT_PATH, "geometry.cell_loss": loss})
                main_content, _ = budgets(r)
                row.append("%s %.3e" % (s, float(np.max(np.abs(main_content / main_content[0] - 1.0)))))
            print("  geometry.cell_loss %.1f, %5d steps: %s" % (loss, n, ", ".join(row)))


if __name__ == "__main__":
    sys.exit(main())
