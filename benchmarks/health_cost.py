#!/usr/bin/env python3
"""Cost of the run health checks: the same model stepped with and without them.

    python benchmarks/health_cost.py [CONFIG] [--set KEY=VALUE ...] [--repeat N] [--json FILE]

The default config unless told otherwise. Everything before the first step
is done once; the engine then steps the model alternately bare and with the
health hooks (movifront_model.checkpoint.RunHooks, no output folder, so no
checkpoint is written), N times each. Reported: the minimum stepping time of
each, the checks' share of the bare stepping time, and the time per step.
The hooks' set-up (the trace diffusivities of every step) is counted with
them.
"""
import argparse
import json
import sys
import time

from movifront_model import api, checkpoint, engine, load_config


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("config", nargs="?", help="TOML config (default: the embedded one)")
    ap.add_argument("--set", action="append", default=[], dest="sets", metavar="KEY=VALUE")
    ap.add_argument("--repeat", type=int, default=5, help="runs of each kind to time (default 5)")
    ap.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    args = ap.parse_args(argv)

    cfg, _, model = api.prepare(load_config(args.config, args.sets))
    bare, checked = [], []
    for _ in range(max(1, args.repeat)):
        start = time.perf_counter()
        engine.run_model(model)
        bare.append(time.perf_counter() - start)
        start = time.perf_counter()
        engine.run_model(model, hooks=checkpoint.RunHooks(model, cfg))
        checked.append(time.perf_counter() - start)
    b, c = min(bare), min(checked)
    figures = {"steps": model.steps, "grid_n": len(model.xi), "species": len(model.species),
               "parameters": list(model.parameters), "bare_s": b, "checked_s": c,
               "share": (c - b) / b, "checks_per_step_us": 1e6 * (c - b) / model.steps}
    print("%d steps, %d points, %d species, %d sensitivities: stepping %.3f s bare, %.3f s with the health "
          "checks: %.1f %% (%.1f us per step)" % (model.steps, len(model.xi), len(model.species),
                                                   len(model.parameters), b, c, 100 * figures["share"],
                                                   figures["checks_per_step_us"]))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(figures, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
