#!/usr/bin/env python3
"""What the sweep's client costs: records taken per second from many tiny
runs, and the time of a resume of a folder of many finished runs.

    python benchmarks/model/sweep_cluster_bench.py [--workers N] [--runs 4000]
                                                   [--resume 10000] [--repeat 2]
                                                   [--json out.json]

Throughput: a LocalCluster of N one-thread workers (default: the cores but
one, which the client keeps) is warmed up, then a sweep of --runs runs of a
tiny config (10 steps on 21 nodes, some 10 ms each) is timed from the call to
its return, records and sweep.nc written. With enough workers the runs are
not the limit: the figure is what the client keeps up with.

Resume: a folder of --resume finished records is made once (by a sweep of
the same tiny runs), then the same sweep is called again on it and timed:
nothing runs, so the time is that of finding the records done, gathering
them and writing sweep.nc.
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

TINY = ["time.steps=10", "grid.n=21"]


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _warm(config):
    from movifront_model import run
    run(config)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workers", type=int, default=max(1, cores() - 1))
    p.add_argument("--runs", type=int, default=4000)
    p.add_argument("--resume", type=int, default=10000)
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--json")
    args = p.parse_args()

    from distributed import Client, LocalCluster

    from movifront_model import load_config
    from movifront_model.studies.sweep import sweep

    base = load_config(None, TINY)
    result = {"workers": args.workers, "runs": args.runs, "resume_records": args.resume}
    work = tempfile.mkdtemp(prefix="sweep-cluster-bench-")
    try:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            client.run(_warm, base.to_dict())
            rates = []
            for k in range(args.repeat):
                out = os.path.join(work, "t%d" % k)
                t0 = time.perf_counter()
                ds = sweep(base, ["path.offset=-5:5:%d" % args.runs], client=client, out=out, figure=False)
                rates.append(args.runs / (time.perf_counter() - t0))
                assert int(ds.attrs["runs_ok"]) == args.runs, ds.attrs
            result["records_per_s"] = rates
            print("client throughput: %s records/s (median %.0f) on %d workers, %d tiny runs"
                  % (", ".join("%.0f" % r for r in rates), statistics.median(rates), args.workers, args.runs))
            out = os.path.join(work, "resume")
            vary = ["path.offset=-5:5:%d" % args.resume]
            sweep(base, vary, client=client, out=out, figure=False)
        times = []
        for k in range(args.repeat):
            t0 = time.perf_counter()
            ds = sweep(base, vary, out=out, figure=False)
            times.append(time.perf_counter() - t0)
        result["resume_s"] = times
        print("resume of %d finished records: %s s" % (args.resume, ", ".join("%.2f" % t for t in times)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
