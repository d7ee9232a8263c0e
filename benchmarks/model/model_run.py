#!/usr/bin/env python3
"""Time of a whole model run with the config's engine (the default config unless told otherwise).

    python benchmarks/model/model_run.py [CONFIG] [--set KEY=VALUE ...] [--repeat N] [--json FILE] [--health]

Everything before the first step (config, property set, Model) is done
once; then the engine steps the same model N times and the minimum and the
median of the stepping time are reported, with the time per step. Nothing is
written: the figures and run.nc are not part of what is timed.

--health also times every run with the run health checks (the hooks a run
gets from movifront_model.run, without an output folder, their set-up
included), alternating with the bare runs, and reports their share of the
bare stepping time.
"""
import argparse
import json
import statistics
import sys
import time

from movifront_model import engine
from movifront_model.runner import api
from movifront_model.runner.hooks import RunHooks


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("config", nargs="?", help="TOML config (default: the embedded one)")
    ap.add_argument("--set", action="append", default=[], dest="sets", metavar="KEY=VALUE")
    ap.add_argument("--repeat", type=int, default=5, help="runs to time (default 5)")
    ap.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    ap.add_argument("--health", action="store_true", help="also time the runs with the health checks")
    args = ap.parse_args(argv)

    from movifront_model import load_config
    cfg, _, model = api.prepare(load_config(args.config, args.sets))
    times, checked = [], []
    for _ in range(max(1, args.repeat)):
        start = time.perf_counter()
        engine.load(cfg["engine"]).run_model(model)
        times.append(time.perf_counter() - start)
        if args.health:
            start = time.perf_counter()
            engine.load(cfg["engine"]).run_model(model, hooks=RunHooks(model, cfg))
            checked.append(time.perf_counter() - start)
    figures = {"engine": cfg["engine"], "steps": model.steps, "grid_n": len(model.xi),
               "species": len(model.species), "parameters": list(model.parameters),
               "min_s": min(times), "median_s": statistics.median(times),
               "per_step_us": 1e6 * min(times) / model.steps, "runs_s": times}
    print("%s engine, %d steps, %d points, %d species, %d sensitivities: min %.3f s, median %.3f s "
          "(%.1f us per step)" % (figures["engine"], figures["steps"], figures["grid_n"], figures["species"],
                                  len(figures["parameters"]), figures["min_s"], figures["median_s"],
                                  figures["per_step_us"]))
    if checked:
        figures.update({"health_min_s": min(checked), "health_share": min(checked) / min(times) - 1.0,
                        "health_per_step_us": 1e6 * (min(checked) - min(times)) / model.steps})
        print("with the health checks: min %.3f s, %.1f %% more (%.1f us per step)"
              % (figures["health_min_s"], 100 * figures["health_share"], figures["health_per_step_us"]))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(figures, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
