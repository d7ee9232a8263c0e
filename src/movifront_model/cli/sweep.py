"""movifront-model sweep: a config over a grid of values or a Monte Carlo
ensemble on Dask (studies.sweep), its summary and exit status.
"""
import sys
from pathlib import Path

from ..errors import MovifrontError, RunsFailed
from ..output.progress import RunsBar
from ..studies.sweep import FIGURE_FILE, SWEEP_FILE, sweep
from ..studies.sweep.figure import DEFAULT_QUANTITIES, QUANTITIES


HELP = "run a config over a grid of values or a Monte Carlo ensemble, on Dask"


def add_arguments(parser):
    """The options of the sweep command."""
    parser.add_argument("config", nargs="?", help="TOML config (default: the built-in default config)")
    parser.add_argument("--vary", action="append", default=[], metavar="KEY=VALUES",
                        help="a field to vary: lo:hi:count, lo:hi:count:log, a,b,c, "
                             "normal:MEAN:SD, lognormal:MEDIAN:SIGMA or uniform:LOW:HIGH (repeatable)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="change a field of the base config (repeatable)")
    parser.add_argument("--samples", type=int, metavar="N", help="Monte Carlo members (needs a field with a distribution)")
    parser.add_argument("--seed", type=int, metavar="S", help="seed of the Monte Carlo draws (default 0)")
    parser.add_argument("--cluster", choices=("local", "slurm", "pbs"), default="local",
                        help="where the workers run: local processes (default), or batch jobs on "
                             "Slurm or PBS through dask-jobqueue (--workers N jobs)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: one per core), "
                            "or batch jobs with --cluster (default: runs, at most 10)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler")
    where.add_argument("--scheduler-file", metavar="FILE", help="run on the Dask cluster of this scheduler file")
    parser.add_argument("--connect-timeout", type=float, default=30.0, metavar="S",
                        help="seconds to wait for the scheduler, at the start and after losing it (default 30)")
    parser.add_argument("--tls-ca-file", metavar="FILE", help="CA certificate of a tls:// scheduler")
    parser.add_argument("--tls-cert", metavar="FILE", help="this client's TLS certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="this client's TLS private key")
    parser.add_argument("--retries", type=int, default=0, metavar="N",
                        help="run a run again up to N times after it raised an error (default 0)")
    parser.add_argument("--retry-failed", action="store_true",
                        help="on a resume, run again the runs recorded as error, worker-lost or timed-out")
    parser.add_argument("--run-timeout", type=float, metavar="S",
                        help="seconds one run may take before it is stopped as timed-out "
                             "(default: 60 + 1e-4 x grid.n x time.steps; 0: no limit)")
    parser.add_argument("--log-every", type=float, default=30.0, metavar="S",
                        help="when stderr is not a terminal, a progress line every S seconds (default 30)")
    parser.add_argument("--out", default="sweep", metavar="DIR",
                        help="folder for sweep.nc, runs/ and sweep.png (default ./sweep); "
                             "the same command on the same folder resumes")
    parser.add_argument("--force", action="store_true",
                        help="replace another result in DIR (another sweep's, a run's, a fit's; refused without); "
                             "the same sweep resumes without it")
    parser.add_argument("--profiles", action="store_true", help="keep every run's profiles and time series too")
    parser.add_argument("--no-figure", action="store_true", help="do not draw sweep.png")
    parser.add_argument("--figure-quantity", action="append", default=None, metavar="NAME", dest="figure_quantities",
                        help="what sweep.png maps, one panel each (repeatable): %s (default: %s)"
                             % (", ".join(QUANTITIES), " and ".join(DEFAULT_QUANTITIES)))
    parser.add_argument("--figure-species", metavar="NAME",
                        help="the trace species of final_rim and rim_ratio in sweep.png (default: the first)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")


def main(args, stdout=None, stderr=None, command_line=None):
    """Runs the sweep command; returns the exit status."""
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    try:
        ds = sweep(args.config, args.vary, overrides=args.set or None, samples=args.samples,
                   seed=args.seed, out=args.out, workers=args.workers, scheduler=args.scheduler,
                   scheduler_file=args.scheduler_file, profiles=args.profiles,
                   figure=not args.no_figure, figure_quantities=args.figure_quantities,
                   figure_species=args.figure_species,
                   progress=None if args.quiet else RunsBar(stderr, every=args.log_every),
                   command_line=command_line, retries=args.retries, retry_failed=args.retry_failed,
                   run_timeout=args.run_timeout, connect_timeout=args.connect_timeout,
                   tls=(args.tls_ca_file, args.tls_cert, args.tls_key), cluster=args.cluster, overwrite=args.force)
    except KeyboardInterrupt:
        stderr.write("error: interrupted; the finished runs are in %s, the same command resumes\n" % args.out)
        return 130
    except MovifrontError as exc:
        stderr.write("error: %s\n" % exc)
        return exc.exit_status
    out = Path(args.out)
    written = [str(out / SWEEP_FILE)] + ([str(out / FIGURE_FILE)] if (out / FIGURE_FILE).exists()
                                         and not args.no_figure else [])
    stdout.write("%d runs, %d ok; wrote %s\n" % (ds.attrs["runs"], ds.attrs["runs_ok"], ", ".join(written)))
    if ds.attrs["runs_failed"]:
        causes = {}
        for s in ds["status"].values:
            if s != "ok":
                causes[str(s)] = causes.get(str(s), 0) + 1
        exc = RunsFailed("%d of %d runs did not end ok (%s); see status and message in %s"
                         % (ds.attrs["runs_failed"], ds.attrs["runs"],
                            ", ".join("%s %d" % kv for kv in sorted(causes.items())), out / SWEEP_FILE))
        stderr.write("error: %s\n" % exc)
        return exc.exit_status
    return 0
