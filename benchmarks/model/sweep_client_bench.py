#!/usr/bin/env python3
"""What a sweep costs beyond its runs: the client's throughput on tiny runs,
the time of a resume, the client's share of a long sweep's time, the steady
efficiency on default runs and the fixed cost of a sweep.

    python benchmarks/model/sweep_client_bench.py [--only NAME ...] [--repeat 2]
        [--tiny-runs 4000] [--tiny-workers N] [--resume 10000]
        [--long-runs 10000] [--long-workers 10] [--fixed-runs 20]
        [--compare OLD_SITE] [--json out.json]

throughput: a LocalCluster of --tiny-workers one-thread workers (default: the
  cores but one) is warmed up, then a sweep of --tiny-runs tiny runs (10 steps
  on 21 nodes) is timed from the call to its return: records/s over the call,
  records/s between the first and the last record taken in (the steady rate),
  the time to the first record (the plan, every run's config checked, the
  first runs), and the client process's CPU time per record, over the call
  and after the first record (the scheduler of a LocalCluster lives in the
  client's process and is counted in): one core's worth of the latter is the
  most records per second the client could take in.
resume: a folder of --resume finished tiny records is made, then the same
  sweep is called on it and timed: nothing runs, so the time is that of
  finding what is done, gathering it and writing sweep.nc.
long: --long-runs default runs on --long-workers workers of a cluster started
  as `dask scheduler` and `dask worker` processes, so that the client's
  process holds the client alone: the client's CPU time as a share of the
  sweep's wall time (its overhead), and the steady efficiency: the share of
  the workers' time spent in the runs' tasks (their task_time_s) between the
  first --long-workers records and the last --long-workers.
fixed: a sweep of --fixed-runs default runs with its own LocalCluster of
  --long-workers workers, as the command runs one: the time from the call to
  the start of the first run (the first record's arrival less its task time)
  plus the time from the last record to the return (figure off).

--compare OLD_SITE runs every measurement twice, alternately with
PYTHONPATH=OLD_SITE (an older copy of the movifront_model package) and
without, so that the machine's changing load falls on both alike; the
table gives old and new side by side with the load average at each. The
machine's load average is printed with every figure: other work on the
machine shows in all of them.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from sweep_cluster_bench import cores  # this folder's; the cores this process may use

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

TINY = ["time.steps=10", "grid.n=21"]
NAMES = ("throughput", "resume", "long", "fixed")


def _warm(config):
    from movifront_model import run
    run(config)


class Arrivals:
    """A sweep's progress callback: when each record came in."""

    def __init__(self):
        self.at = {}
        self.cpu = None      # the client's CPU time when the first record came in

    def __call__(self, done, total, run_id, record):
        if self.cpu is None:
            self.cpu = time.process_time()
        self.at[run_id] = time.perf_counter()


def throughput(args, work):
    from distributed import Client, LocalCluster

    from movifront_model import load_config
    from movifront_model.studies.sweep import sweep

    base = load_config(None, TINY)
    with LocalCluster(n_workers=args.tiny_workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.run(_warm, base.to_dict())
        arrivals = Arrivals()
        t0, c0 = time.perf_counter(), time.process_time()
        ds = sweep(base, ["path.offset=-5:5:%d" % args.tiny_runs], client=client, out=os.path.join(work, "t"),
                   figure=False, progress=arrivals)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert int(ds.attrs["runs_ok"]) == args.tiny_runs, ds.attrs
    times = sorted(arrivals.at.values())
    return {"records_per_s": args.tiny_runs / wall, "steady_records_per_s": (len(times) - 1) / (times[-1] - times[0]),
            "client_cpu_us_per_record": 1e6 * cpu / args.tiny_runs, "to_first_record_s": times[0] - t0,
            "steady_cpu_us_per_record": 1e6 * (c0 + cpu - arrivals.cpu) / (args.tiny_runs - 1),
            "task_ms": 1e3 * float(ds["task_time_s"].mean()), "workers": args.tiny_workers}


def resume(args, work):
    from distributed import Client, LocalCluster

    from movifront_model import load_config
    from movifront_model.studies.sweep import sweep

    base = load_config(None, TINY)
    out = os.path.join(work, "resume")
    vary = ["path.offset=-5:5:%d" % args.resume]
    with LocalCluster(n_workers=args.tiny_workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        sweep(base, vary, client=client, out=out, figure=False)
    t0 = time.perf_counter()
    ds = sweep(base, vary, out=out, figure=False)
    took = time.perf_counter() - t0
    assert int(ds.attrs["runs_ok"]) == args.resume
    return {"resume_s": took, "records": args.resume}


class HandCluster:
    """`dask scheduler` and `dask worker` processes on 127.0.0.1."""

    def __init__(self, folder, workers):
        self.file = os.path.join(folder, "scheduler.json")
        self.procs = [self._start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", self.file])]
        while not os.path.exists(self.file):
            time.sleep(0.1)
        self.procs.append(self._start(["worker", "--scheduler-file", self.file, "--host", "127.0.0.1",
                                       "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard"]))

    @staticmethod
    def _start(args):
        return subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_" + args[0]] + args[1:],
                                start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()


def long(args, work):
    from distributed import Client

    from movifront_model import load_config
    from movifront_model.studies.sweep import sweep

    base = load_config()
    cluster = HandCluster(work, args.long_workers)
    try:
        with Client(scheduler_file=cluster.file, timeout=60) as client:
            client.wait_for_workers(args.long_workers, timeout=120)
            client.run(_warm, base.to_dict())
            arrivals = Arrivals()
            t0, c0 = time.perf_counter(), time.process_time()
            ds = sweep(base, ["path.offset=-5:5:%d" % args.long_runs], client=client,
                       out=os.path.join(work, "long"), figure=False, progress=arrivals)
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    finally:
        cluster.close()
    task = ds["task_time_s"].values
    order = sorted(arrivals.at, key=arrivals.at.get)
    w = args.long_workers
    lo, hi = arrivals.at[order[w - 1]], arrivals.at[order[-w]]
    inside = [i for i in order[w:-w + 1 or None] if lo < arrivals.at[i] <= hi]
    busy = float(sum(task[i] for i in inside)) / (w * (hi - lo))
    return {"wall_s": wall, "client_cpu_s": cpu, "client_share": cpu / wall, "steady_efficiency": busy,
            "ideal_s": float(task.sum()) / w, "task_s": float(task.mean()), "runs": args.long_runs,
            "workers": w}


def fixed(args, work):
    from movifront_model import load_config
    from movifront_model.studies.sweep import sweep

    base = load_config()
    arrivals = Arrivals()
    t0 = time.perf_counter()
    ds = sweep(base, ["path.offset=-5:5:%d" % args.fixed_runs], workers=args.long_workers,
               out=os.path.join(work, "fixed"), figure=False, progress=arrivals)
    end = time.perf_counter()
    first = min(arrivals.at, key=arrivals.at.get)
    start = arrivals.at[first] - float(ds["task_time_s"].values[first]) - t0
    tail = end - max(arrivals.at.values())
    return {"fixed_s": start + tail, "to_first_run_s": start, "after_last_s": tail, "wall_s": end - t0}


def measure(name, args):
    work = tempfile.mkdtemp(prefix="sweep-client-bench-")
    try:
        got = globals()[name](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    got["load"] = os.getloadavg()[0]
    return got


SHOWN = {
    "throughput": [("records_per_s", "records/s (call)", "%.0f"), ("steady_records_per_s", "records/s (steady)", "%.0f"),
                   ("to_first_record_s", "to first record s", "%.2f"),
                   ("client_cpu_us_per_record", "client CPU us/record", "%.0f"),
                   ("steady_cpu_us_per_record", "after the first", "%.0f"), ("task_ms", "task ms", "%.1f")],
    "resume": [("resume_s", "resume s", "%.2f")],
    "long": [("client_share", "client CPU / wall", "%.3f"), ("steady_efficiency", "steady efficiency", "%.3f"),
             ("wall_s", "wall s", "%.1f"), ("ideal_s", "sum(task)/workers s", "%.1f")],
    "fixed": [("fixed_s", "fixed s", "%.2f"), ("to_first_run_s", "to first run s", "%.2f"),
              ("after_last_s", "after last s", "%.2f")],
}


def show(name, label, got):
    cells = ", ".join("%s %s" % (title, fmt % got[key]) for key, title, fmt in SHOWN[name])
    print("%-10s %-4s %s  (load %.1f)" % (name, label, cells, got["load"]), flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", nargs="+", choices=NAMES, default=list(NAMES))
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--tiny-runs", type=int, default=4000)
    p.add_argument("--tiny-workers", type=int, default=max(1, cores() - 1))
    p.add_argument("--resume", type=int, default=10000)
    p.add_argument("--long-runs", type=int, default=10000)
    p.add_argument("--long-workers", type=int, default=10)
    p.add_argument("--fixed-runs", type=int, default=20)
    p.add_argument("--compare", metavar="OLD_SITE", help="also measure the package found at this PYTHONPATH")
    p.add_argument("--one", help=argparse.SUPPRESS)   # a single measurement, as JSON on stdout
    p.add_argument("--json")
    args = p.parse_args(argv)

    if args.one:
        print(json.dumps(measure(args.one, args)))
        return 0
    results = []
    passed = [a for a in (argv if argv is not None else sys.argv[1:])]
    for r in range(args.repeat):
        for name in args.only:
            for label, site in ([("old", args.compare), ("new", None)] if args.compare else [("new", None)]):
                env = dict(os.environ)
                env.pop("PYTHONPATH", None)
                if site:
                    env["PYTHONPATH"] = site
                done = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name] + passed,
                                      env=env, capture_output=True, text=True)
                if done.returncode:
                    sys.stderr.write(done.stderr[-3000:])
                    raise SystemExit("sweep_client_bench: %s (%s) failed" % (name, label))
                got = json.loads(done.stdout.strip().splitlines()[-1])
                show(name, label, got)
                results.append(dict(got, name=name, version=label, round=r))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
