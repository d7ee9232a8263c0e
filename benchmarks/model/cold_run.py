#!/usr/bin/env python3
"""Wall time of a cold ``movifront-model`` command, and where it goes.

    python benchmarks/model/cold_run.py [--rounds N] [--cpu C] [--goal S] [--json FILE] [-- COMMAND ARGS...]

Each round starts a new interpreter, pinned to one core (``--cpu``, default
0, as ``taskset -c 0`` would; ``--cpu 2,3`` pins to two, as a laptop
would give), for the command as a user types it (default
``run`` on the default config, into a fresh temporary folder given as
``--out`` unless the arguments name one), and times it from the start of the
process to its end. A second interpreter per round runs the same command
under ``-X importtime`` with the package's phases wrapped in timers, and
splits the same wall time into:

    start     the interpreter and site up to the first line of the driver
    imports   importing the command's modules, and every module a phase
              imports on its way (xarray, h5netcdf, matplotlib, ...)
    prepare   config, property set, model build and the start checks
    stepping  the engine's run_model
    dataset   results.to_dataset
    write     results.write (run.nc); a sweep's collect.write
    figures   the figures (plots.write_all, a fit's or a sweep's figure)
    other     the rest of the command (arguments, summary, checkpoint, ...)
    exit      from the command's return to the end of the process

The two kinds of rounds are interleaved; the medians are printed (the
split's own medians, so its parts need not add up to its total exactly),
with the ratio of the plain command's median to the goal (``--goal``,
default 0.5 s). The split's interpreter pays for ``-X importtime``, so its
total is a little above the plain command's.

A fit or a sweep is timed the same way: ``-- fit examples/fit/start.toml
--data examples/fit/profile_rate.csv --fit path.cooling_rate_K_per_day``.
A benchmark to run by hand, never a test.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PHASES = ("start", "imports", "prepare", "stepping", "dataset", "write", "figures", "other", "exit")

# The driver of a split round: it wraps the package's phases (module
# attributes, looked up by their callers at each call) with timers, runs
# the command through the package's own entry point and reports each
# phase's time on stderr, where -X importtime writes too, so the imports a
# phase makes can be taken out of it in the order they happened.
DRIVER = r"""
import sys, time
_t0 = time.monotonic()
sys.stderr.write("@@start %r\n" % _t0)
import movifront_model.cli as cli
from movifront_model.runner import api
from movifront_model.output import results, plots
from movifront_model import engine
import movifront_model.studies.fit.fitting as fitting
import movifront_model.studies.sweep.driver as sweep_driver

def timed(phase, fn):
    def wrapper(*args, **kwargs):
        start = time.monotonic()
        sys.stderr.write("@@enter %s %r\n" % (phase, start))
        try:
            return fn(*args, **kwargs)
        finally:
            end = time.monotonic()
            sys.stderr.write("@@leave %s %r\n" % (phase, end))
    return wrapper

class _Engine:
    def __init__(self, module):
        self._module = module
        self.run_model = timed("stepping", module.run_model)
    def __getattr__(self, name):
        return getattr(self._module, name)

_load = engine.load
engine.load = lambda name: _Engine(_load(name))
api.prepare = timed("prepare", api.prepare)
results.to_dataset = timed("dataset", results.to_dataset)
results.write = timed("write", results.write)
plots.write_all = timed("figures", plots.write_all)
# Figures drawn by the run command's child process (output.painter): the
# command's figures phase is its wait for them; the child's own imports and
# phases are not the command's (its stderr is silenced, so -X importtime
# does not count them).
try:
    from movifront_model.output import painter
except ImportError:
    painter = None
if painter is not None:
    painter.Painter.__call__ = timed("figures", painter.Painter.__call__)
    _child = painter._child
    def _quiet_child(*args):
        import os
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 2)
        _child(*args)
    painter._child = _quiet_child
fitting.fit_figure = timed("figures", fitting.fit_figure)
sweep_driver.plot_summary = timed("figures", sweep_driver.plot_summary)
sweep_driver.write = timed("write", sweep_driver.write)
_main = cli.main

def main(argv=None):
    try:
        return _main(argv)
    finally:
        sys.stderr.write("@@end %r\n" % time.monotonic())
        sys.stderr.flush()

cli.main = main
sys.stderr.write("@@main %r\n" % time.monotonic())
# The console script's own entry where the package has one (what it does
# after main returns belongs to the exit).
sys.exit(getattr(cli, "entry", main)())
"""

IMPORT_LINE = re.compile(r"^import time:\s+(\d+) \|\s+(\d+) \|( +)(\S+)")


def command_prefix(python):
    """The command as a user runs it: the console script beside the interpreter, when there is one."""
    script = os.path.join(os.path.dirname(python), "movifront-model")
    if os.path.exists(script):
        return [script]
    return [python, "-c", "import sys; from movifront_model.cli import entry; sys.exit(entry())"]


def pinned(cpus):
    """A preexec function pinning the command to the cores cpus (None: no pinning)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None and hasattr(os, "sched_setaffinity") else None


def cores(text):
    """--cpu: "-1" for none, else a core or a comma-separated set of them."""
    if text.strip() == "-1":
        return None
    return {int(c) for c in text.split(",")}


def with_out(args, folder):
    """The command's arguments with an output folder of its own (unless they name one)."""
    if args and args[0] in ("run", "fit", "sweep") and "--out" not in args and "--resume" not in args:
        return args + ["--out", folder]
    return args


def plain_round(prefix, args, cpu):
    folder = tempfile.mkdtemp(prefix="cold-run-")
    try:
        start = time.monotonic()
        proc = subprocess.run(prefix + with_out(args, os.path.join(folder, "out")), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, preexec_fn=pinned(cpu))
        wall = time.monotonic() - start
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if proc.returncode != 0:
        raise SystemExit("the command failed (exit %d):\n%s" % (proc.returncode, proc.stderr))
    return wall


def split_round(python, args, cpu):
    """{phase: seconds} of one instrumented run of the command."""
    folder = tempfile.mkdtemp(prefix="cold-run-")
    try:
        start = time.monotonic()
        proc = subprocess.run([python, "-X", "importtime", "-c", DRIVER] + with_out(args, os.path.join(folder, "out")),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              preexec_fn=pinned(cpu))
        end = time.monotonic()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if proc.returncode != 0:
        raise SystemExit("the instrumented command failed (exit %d):\n%s" % (proc.returncode, proc.stderr[-4000:]))
    split = dict.fromkeys(PHASES, 0.0)
    stack, marks = [], {}
    imported = 0.0          # seconds of top-level imports seen so far
    import_base = {}        # imports seen when a phase was entered
    for line in proc.stderr.splitlines():
        m = IMPORT_LINE.match(line)
        if m:
            # A top-level entry (one space of indent) holds its nested imports.
            if len(m.group(3)) == 1:
                imported += int(m.group(2)) * 1e-6
            continue
        if not line.startswith("@@"):
            continue
        word, *rest = line[2:].split()
        if word in ("start", "main", "end"):
            marks[word] = float(rest[0])
            if word == "main":
                marks["imports_before_main"] = imported
        elif word == "enter":
            stack.append((rest[0], float(rest[1]), imported))
        elif word == "leave":
            phase, entered, base = stack.pop()
            spent = float(rest[1]) - entered
            inner = imported - base
            split[phase] += spent - inner
            # A phase inside another (a run inside a fit) is not counted twice.
            for i, (outer, t, b) in enumerate(stack):
                stack[i] = (outer, t + spent, b + inner)
    split["start"] = marks["start"] - start
    split["imports"] = imported
    total = end - start
    split["exit"] = end - marks["end"]
    split["other"] = total - sum(v for k, v in split.items())
    split["total"] = total
    return split


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--" in argv:
        i = argv.index("--")
        argv, command = argv[:i], argv[i + 1:]
    else:
        command = ["run"]
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7, help="rounds of each kind (default 7)")
    ap.add_argument("--cpu", type=cores, default={0},
                    help="core to pin every round to (default 0), or cores as 2,3 (the run command draws its "
                         "figures beside the run with two or more); -1: none")
    ap.add_argument("--goal", type=float, default=0.5, help="goal for the median wall time, s (default 0.5)")
    ap.add_argument("--python", default=sys.executable, help="interpreter with the package (default: this one)")
    ap.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    args = ap.parse_args(argv)
    cpu = args.cpu
    prefix = command_prefix(args.python)
    # One round of each first, untimed: byte-compiled files and the page cache warm.
    plain_round(prefix, command, cpu)
    split_round(args.python, command, cpu)
    walls, splits = [], []
    for _ in range(max(1, args.rounds)):
        walls.append(plain_round(prefix, command, cpu))
        splits.append(split_round(args.python, command, cpu))
    median = statistics.median(walls)
    parts = {k: statistics.median(s[k] for s in splits) for k in PHASES + ("total",)}
    where = "any" if cpu is None else ",".join(map(str, sorted(cpu)))
    print("movifront-model %s: median %.3f s of %d cold rounds (min %.3f, max %.3f), on core %s"
          % (" ".join(command), median, len(walls), min(walls), max(walls), where))
    print("goal %.3f s: median / goal = %.2f (%s)" % (args.goal, median / args.goal,
                                                     "met" if median <= args.goal else "not met"))
    print("split (medians, instrumented rounds under -X importtime, total %.3f s):" % parts["total"])
    for k in PHASES:
        print("  %-9s %6.3f s  %5.1f %%  %5.2f of the goal" % (k, parts[k], 100 * parts[k] / parts["total"],
                                                            parts[k] / args.goal))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"command": command, "cpu": None if cpu is None else sorted(cpu), "goal_s": args.goal,
                       "median_s": median, "walls_s": walls,
                       "split_median_s": parts, "splits_s": splits}, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
