#!/usr/bin/env python3
"""Throughput of sweeps on a local Dask cluster, and the cost per run.

    python benchmarks/model/sweep_bench.py [--workers 1 2 4 8] [--runs N] [--repeat 2]
                                     [--set KEY=VALUE ...] [--vary KEY=LO:HI]
                                     [--quick] [--json out.json]

For each worker count a LocalCluster of that many one-thread worker
processes is started and warmed up (every worker imports the package and does
one run), then a sweep of --runs short runs is timed from submission to the
last result written (per-run files and sweep.nc included). The table gives
runs per second, the speed-up over one worker and the parallel efficiency
(speed-up / workers). "run in worker" is the runs' own mean time there: when
it grows with the worker count, the runs slow each other down (shared caches,
memory bandwidth, other work on the machine), which no scheduler can help;
"busy" is the share of the workers' time spent in runs (task time x runs /
(workers x wall time)), what the sweep itself loses to scheduling, start-up
of the sweep and the last runs' tail.

Overhead per run: the one-worker sweep's wall time per run minus the runs'
own time in the worker (their run_time_s, the stepping), i.e. what comes on
top of the stepping: run()'s own set-up and Dataset, the start event, the
summary, the transfer and the record written on the client; set against the
time of one run of the default config. The part outside the worker's task
(wall time per run minus task_time_s) is printed apart. The same runs done one after the other in this process
(movifront_model.run, no Dask) are timed too, for comparison with the
"run in worker" column. Worker counts above the machine's cores are
skipped; other work on the machine shows in the efficiency, so the load
average is printed with the table.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def timed_serial(configs):
    from movifront_model import run

    t0 = time.perf_counter()
    for cfg in configs:
        run(cfg)
    return time.perf_counter() - t0


def timed_sweep(base, vary, workers, out):
    from distributed import Client, LocalCluster

    from movifront_model.studies.sweep import sweep

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.run(_warm, base.to_dict())  # every worker imports the package and does one run
        t0 = time.perf_counter()
        ds = sweep(base, [vary], client=client, out=out, figure=False)
        elapsed = time.perf_counter() - t0
    bad = [str(s) for s in ds["status"].values if s != "ok"]
    if bad:
        raise SystemExit("sweep_bench: %d runs did not end ok (%s)" % (len(bad), ", ".join(sorted(set(bad)))))
    return elapsed, float(ds["run_time_s"].mean()), float(ds["task_time_s"].mean())


def _warm(config):
    from movifront_model import run
    run(config)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--runs", type=int, default=None, help="runs per sweep (default 8 x the largest worker count)")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                   help="the short runs' config (default: the default config with time.steps=800, "
                        "runs of about half a second)")
    p.add_argument("--vary", default="path.offset=-5:5", metavar="KEY=LO:HI",
                   help="the swept field and range; the count is --runs")
    p.add_argument("--repeat", type=int, default=2, help="timed sweeps per worker count (best kept)")
    p.add_argument("--quick", action="store_true", help="workers 1 2, 8 runs of 12 steps")
    p.add_argument("--json", help="write the figures to this file")
    args = p.parse_args(argv)

    from movifront_model import load_config, run
    from movifront_model.studies.sweep import Plan, parse_vary

    if args.quick:
        args.workers = [1, 2]
        args.runs = args.runs or 8
        args.set = args.set or ["time.steps=12"]
    args.set = args.set or ["time.steps=800"]
    usable = [w for w in args.workers if w <= cores()]
    skipped = [w for w in args.workers if w > cores()]
    runs = args.runs or 8 * max(usable)
    base = load_config(None, args.set or None)
    vary = "%s:%d" % (args.vary, runs)
    plan = Plan(base, [parse_vary(vary)])
    configs = [plan.config(i) for i in range(len(plan))]

    # One run of the default config, and the sweep's runs one by one here.
    run(load_config())
    default_times = [timed_serial([load_config()]) for _ in range(3)]
    t_default = statistics.median(default_times)
    timed_serial(configs[:1])
    t_serial = timed_serial(configs) / runs

    # Rounds over all worker counts (1 2 4 8 1 2 4 8 ...), so that the
    # machine's changing load falls on every count alike; the best is kept.
    best = {}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.repeat):
            for w in usable:
                got = timed_sweep(base, vary, w, os.path.join(tmp, "w%d-%d" % (w, r)))
                if w not in best or got[0] < best[w][0]:
                    best[w] = got
    rows = [{"workers": w, "seconds": best[w][0], "runs_per_s": runs / best[w][0],
             "run_s_in_workers": best[w][1], "task_s_in_workers": best[w][2],
             "busy": runs * best[w][2] / (w * best[w][0])} for w in usable]
    rate1 = next((r["runs_per_s"] for r in rows if r["workers"] == 1), None)
    for r in rows:
        if rate1:
            r["speedup"] = r["runs_per_s"] / rate1
            r["efficiency"] = r["speedup"] / r["workers"]
    one = next((r for r in rows if r["workers"] == 1), None)
    overhead = one["seconds"] / runs - one["run_s_in_workers"] if one else None
    around = one["seconds"] / runs - one["task_s_in_workers"] if one else None

    print("sweep of %d runs (%s), one run here %.3f s; default run %.3f s; %d cores, load %.1f"
          % (runs, vary, t_serial, t_default, cores(), os.getloadavg()[0]))
    print("%8s %10s %10s %9s %11s %14s %6s" % ("workers", "time (s)", "runs/s", "speed-up", "efficiency",
                                               "run in worker", "busy"))
    for r in rows:
        print("%8d %10.2f %10.2f %9.2f %10.0f%% %12.3f s %5.0f%%" % (
            r["workers"], r["seconds"], r["runs_per_s"], r.get("speedup", float("nan")),
            100 * r.get("efficiency", float("nan")), r["run_s_in_workers"], 100 * r["busy"]))
    if skipped:
        print("skipped (more than the %d cores): %s" % (cores(), " ".join(map(str, skipped))))
    if overhead is not None:
        print("overhead per run (1 worker: wall time per run minus the run's own time in the worker): "
              "%.4f s = %.1f %% of a default run" % (overhead, 100 * overhead / t_default))
        print("  of which outside the worker's task (scheduling, transfer, the client's record): %.4f s"
              % around)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "run_s": t_serial, "default_run_s": t_default, "rows": rows,
                       "overhead_s": overhead, "outside_task_s": around, "cores": cores()}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
