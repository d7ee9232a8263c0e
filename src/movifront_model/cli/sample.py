"""movifront-model sample CONFIG --data ... --fit ... --prior ...: posterior
sampling of fitted fields (studies.sample), its summary and exit status."""
import shlex
import sys

from ..studies.sample import CORNER_FILE, POSTERIOR_FILE, PREDICTIVE_FILE, SUMMARY_FILE, envelope, sample
from .fit import add_data_arguments, problem_inputs

HELP = "sample the posterior of fitted config fields (emcee or NUTS with exact gradients, on Dask)"


def add_command(sub):
    s = sub.add_parser("sample", help=HELP, description=HELP)
    s.add_argument("config", metavar="CONFIG", help="TOML config file (may hold [priors] and [[data]] tables)")
    add_data_arguments(s)
    s.add_argument("--fit", action="append", default=[], metavar="NAME[,NAME...]", dest="names",
                   help="dotted config keys to sample (CRYSTAL:KEY for one crystal's own)")
    s.add_argument("--log", action="append", default=[], metavar="NAME[,NAME...]",
                   help="sample these (positive) fields as their logarithm")
    s.add_argument("--spot", type=float, default=None, metavar="FWHM",
                   help="analytical spot size, FWHM in um, for rows without a spot_um column")
    s.add_argument("--from-rim", action="store_true", help="positions are distances from the crystal's rim")
    s.add_argument("--method", choices=("nuts", "emcee"), default="nuts",
                   help="BlackJAX's NUTS driven by the exact gradient (default) or emcee's ensemble")
    s.add_argument("--walkers", type=int, default=None, metavar="N", help="emcee walkers (default max(16, 2P+2))")
    s.add_argument("--chains", type=int, default=None, metavar="N", help="NUTS chains (default 4)")
    s.add_argument("--draws", type=int, default=1000, metavar="N",
                   help="emcee steps per walker, or NUTS draws per chain (default 1000)")
    s.add_argument("--tune", type=int, default=None, metavar="N",
                   help="emcee burn-in steps (default draws/4) or NUTS warm-up (default 100; with --warmup "
                        "window max(150, draws/2))")
    s.add_argument("--warmup", choices=("laplace", "window"), default=None,
                   help="NUTS: keep the MAP's Laplace covariance as the metric and adapt the step size "
                        "(default), or adapt a dense mass matrix too (Stan's windows; a longer warm-up)")
    s.add_argument("--target-accept", type=float, default=None, metavar="P", dest="target_accept",
                   help="NUTS: the acceptance its step size is adapted to (default 0.65; with --warmup window "
                        "0.8); higher, e.g. 0.9, makes shorter steps against divergences")
    s.add_argument("--seed", type=int, default=1, metavar="S", help="seed (default 1)")
    where = s.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local Dask workers (default: one per core, at most the walkers or chains; 0: no cluster)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="evaluate on the Dask cluster of this scheduler")
    s.add_argument("--predictive", type=int, default=100, metavar="N",
                   help="posterior draws for the predictive bands (default 100; 0: none)")
    s.add_argument("--out", default="sample", metavar="DIR",
                   help="output folder (default: sample); the same command on it resumes")
    s.add_argument("--no-plots", action="store_true", help="no corner, predictive or (over a node path) envelope "
                   "figure")
    s.add_argument("--progress", action="store_true", help="emcee's progress bar (needs tqdm)")


def command(args, argv):
    cfg, data, names, priors, per = problem_inputs(args)
    command_line = shlex.join(["movifront-model"] + list(argv))
    try:
        idata, diag = sample(cfg, data, names, priors=priors, log=args.log, spot=args.spot,
                             from_rim=args.from_rim, crystal_sets=per, method=args.method, walkers=args.walkers,
                             chains=args.chains, draws=args.draws, tune=args.tune, warmup=args.warmup,
                             target_accept=args.target_accept, seed=args.seed, out=args.out,
                             workers=args.workers, scheduler=args.scheduler, plots=not args.no_plots,
                             predictive=args.predictive, command_line=command_line, progress=args.progress)
    except KeyboardInterrupt:
        print("error: interrupted; the same command on %s resumes the sampling" % args.out, file=sys.stderr)
        return 130
    print(diag.report())
    files = [POSTERIOR_FILE, SUMMARY_FILE] + ([] if args.no_plots else [CORNER_FILE] +
                                              ([PREDICTIVE_FILE] if args.predictive else []) +
                                              ([envelope.ENVELOPE_FILE] if envelope.applies(idata) else []))
    print("wrote %s in %s" % (", ".join(files), args.out))
    if not diag.converged:
        print("the chains did not pass the convergence checks: draw longer (--draws) or read the reasons above",
              file=sys.stderr)
        return 3
    return 0
