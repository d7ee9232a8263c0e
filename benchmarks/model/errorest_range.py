#!/usr/bin/env python3
"""Where `--estimate-error` gives an estimate: over grid.n, with the default
health settings, the coarser companions alone (half the steps, every second
grid point: the estimate as it was) against the estimate now (a finer
companion standing in where a coarser one cannot run), and what each costs.

    python benchmarks/model/errorest_range.py [--points 41,51,...] [--config FILE] [--set KEY=VALUE ...]

Per grid.n: whether the run itself passes its checks; for the coarser
companions alone, the estimate or the check their runs stop on; for the
estimate now, the companions used, the estimated front error in time and
space (um), and the wall time of the companions over the run's.
"""
import argparse
import os
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import movifront_model  # noqa: E402
from movifront_model.errors import RunStopped  # noqa: E402
from movifront_model.runner import errorest  # noqa: E402


def coarser_only(cfg, ds):
    """The estimate from the coarser companions alone, or why they do not run."""
    half, coarse = errorest.companion_configs(cfg)
    try:
        out = errorest.estimate_from(ds, movifront_model.run(half), movifront_model.run(coarse), cfg["grid.law"])
    except RunStopped as e:
        return "none: " + str(e).split(":")[0]
    return "front %.3g um time, %.3g um space" % (out["error_front_time"], out["error_front_space"])


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--points", default="41,51,61,71,85,101,121,151,201")
    p.add_argument("--config", default=None, help="a config file (default: the default config)")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE", dest="sets")
    args = p.parse_args(argv)
    base = movifront_model.load_config(args.config, ["sensitivity.parameters=[]"] + args.sets)
    print("config %s, %s steps" % (args.config or "default", base["time.steps"]))
    for n in (int(x) for x in args.points.split(",")):
        cfg = base.replace({"grid.n": n})
        t = time.perf_counter()
        try:
            ds = movifront_model.run(cfg)
        except RunStopped as e:
            print("n = %4d: the run itself stops (%s)" % (n, str(e).split(":")[0]))
            continue
        plain = time.perf_counter() - t
        before = coarser_only(cfg, ds)
        t = time.perf_counter()
        now = errorest.estimate(cfg, ds, movifront_model.run)
        cost = (time.perf_counter() - t) / plain
        if "error_front_time" in now:
            text = "front %.3g um time, %.3g um space, from %s; companions %.2f x the run" % (
                now["error_front_time"], now["error_front_space"], now["error_estimate"][len("Richardson: "):]
                .replace(" against this run", ""), cost)
        else:
            text = now["error_estimate"][:120]
        print("n = %4d: coarser only: %s\n          now: %s" % (n, before, text))


if __name__ == "__main__":
    main()
