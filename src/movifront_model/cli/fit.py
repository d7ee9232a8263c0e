"""movifront-model fit CONFIG --data FILE --fit NAME[,NAME...]: a fit of
config fields to a measured traverse, its summary and files."""
import shlex
import sys

from ..errors import ConfigError
from ..studies.fit import FIT_FIGURE, FIT_JSON, FITTED_CONFIG, fit
from ..studies.fit.joint import DataSet, inputs, split_sets
from ..studies.sweep.driver import _connect, _require_distributed
from ..studies.fit.priors import parse_prior


def add_command(sub):
    """The fit command's parser, added to the subcommands sub."""
    text = "fit config fields to a measured zoning profile (weighted least squares, exact Jacobian)"
    s = sub.add_parser("fit", help=text, description=text)
    s.add_argument("config", metavar="CONFIG",
                   help="TOML config file; its values are the start of the fit (may hold [priors] and [[data]] "
                        "tables)")
    add_data_arguments(s)
    s.add_argument("--fit", action="append", default=[], metavar="NAME[,NAME...]", dest="names",
                   help="dotted config keys to fit, e.g. path.cooling_rate_K_per_day,species.La.D0 "
                        "(CRYSTAL:KEY for one crystal's own)")
    s.add_argument("--log", action="append", default=[], metavar="NAME[,NAME...]",
                   help="fit these (positive) fields as their logarithm")
    s.add_argument("--spot", type=float, default=None, metavar="FWHM",
                   help="analytical spot size, FWHM in um, for rows without a spot_um column")
    s.add_argument("--from-rim", action="store_true", help="positions are distances from the crystal's rim")
    s.add_argument("--column", action="append", default=[], metavar="COLUMN=NAME", dest="columns",
                   help="read the file's column COLUMN as NAME: a species (Sr88=Sr; its uncertainty column "
                        "Sr88_2SE follows), position_um, spot_um, x_um, y_um; COLUMN= leaves it out (repeatable)")
    s.add_argument("--origin", default=None, metavar="X,Y",
                   help="with spot coordinates x_um, y_um: the point (um) positions along the traverse "
                        "start from (default: the first spot)")
    s.add_argument("--out", default="fit", metavar="DIR", help="output folder (default: fit)")
    s.add_argument("--no-plots", action="store_true", help="write fit.json and fitted.toml only")
    s.add_argument("--force", action="store_true",
                   help="replace an earlier result in DIR (refused without: its files are removed when the fit "
                        "writes, so none is left beside the new fit)")
    s.add_argument("--max-runs", type=int, default=None, metavar="N", help="stop after N model evaluations")
    s.add_argument("--bias", choices=("refine", "off"), default=None,
                   help="refine (default): estimate how far the discretisation moves each estimate and refine "
                        "grid.n and time.steps until it is below 0.2 sigma (or report the fit not converged); "
                        "off: no estimate (data made by the fit's own discretisation); a single-traverse fit "
                        "without priors only")
    where = s.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=None, metavar="N",
                       help="a joint fit's crystals run on a local Dask cluster of N workers (default: here)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a joint fit's crystals run on this Dask cluster")


def add_data_arguments(s):
    """--data, --set and --prior, shared by fit and sample."""
    s.add_argument("--data", action="append", default=[], metavar="[NAME=]FILE",
                   help="CSV: position_um (or spot coordinates x_um, y_um), then per species NAME and its "
                        "uncertainty NAME_sigma (or NAME_2SE, NAME_2SD, halved), optional spot_um (docs/fitting.md); "
                        "repeated as NAME=FILE for a joint fit (NAME: CRYSTAL or CRYSTAL/TRAVERSE); or the "
                        "config's [[data]] tables")
    s.add_argument("--set", action="append", default=[], metavar="[CRYSTAL:]KEY=VALUE", dest="sets",
                   help="override a config field before the fit (as for run); CRYSTAL:KEY=VALUE for one crystal")
    s.add_argument("--prior", action="append", default=[], metavar="KEY=KIND:A:B", dest="priors",
                   help="a prior on a fitted field: normal:MEAN:SD, lognormal:MEDIAN:SIGMA or uniform:LOW:HIGH "
                        "(a MAP fit; multivariate normals in the config's [priors] table); on a node path's fitted "
                        "temperatures path=smooth:SCALE_K, path=box:T1_DAYS:T2_DAYS:LOW_K:HIGH_K, "
                        "path=monotone:SCALE_K (repeatable; docs/fitting.md)")


def problem_inputs(args, origin=None):
    """(config, data, fitted names, priors, crystal sets) from the parsed fit
    or sample options and the config's [priors] and [[data]] tables."""
    data = list(args.data or [])
    named = [d for d in data if "=" in d]
    if len(data) > 1 and len(named) != len(data):
        raise ConfigError("fit: --data is given %d times (%s); a joint fit names each data set, "
                          "--data NAME=FILE (NAME: CRYSTAL or CRYSTAL/TRAVERSE)"
                          % (len(data), ", ".join(data)))
    plain, per = split_sets(args.sets)
    return inputs(args.config, data or None, args.names, args.priors, per, args.spot, args.from_rim, plain,
                  getattr(args, "columns", None), origin)


def command(args, argv):
    """movifront-model fit: the fit and its summary; returns the exit status."""
    origin = None
    if args.origin is not None:
        try:
            origin = tuple(float(v) for v in args.origin.split(","))
        except ValueError:
            origin = ()
        if len(origin) != 2:
            raise ConfigError("fit: --origin %s: expected X,Y in um, e.g. --origin 120.5,88" % args.origin)
    cfg, data, names, priors, per = problem_inputs(args, origin)
    command_line = shlex.join(["movifront-model"] + list(argv))
    joint = isinstance(data[0], DataSet) or len(data) > 1 or "=" in data[0] or priors or per
    client, closing = None, []
    if args.workers is not None or args.scheduler is not None:
        if not joint:
            raise ConfigError("fit: --workers and --scheduler serve a joint fit (--data NAME=FILE ...)")
        client, closing = _connect(_require_distributed(), args.workers, args.scheduler, None, len(data))
    try:
        result = fit(cfg, data if joint else data[0], names, spot=args.spot, from_rim=args.from_rim,
                     log=args.log, out=args.out, plots=not args.no_plots, max_runs=args.max_runs,
                     command_line=command_line, priors=priors, crystal_sets=per, client=client,
                     columns=args.columns, origin=origin, overwrite=args.force, bias=args.bias)
    finally:
        for thing in closing:
            thing.close()
    if result.profile is not None:
        print("fit of %s to %s (%d data)" % (", ".join(result.names), result.profile.source, len(result.profile)))
    else:
        problem = result.extra["problem"]
        print("%s fit of %s to %s (%d data)" % (result.extra["estimator"], ", ".join(result.names),
                                                ", ".join(d.name for d in problem.datasets), problem.rows))
    print(result.summary())
    figures = [FIT_FIGURE] if result.profile is not None or len(data) == 1 else ["fit-NAME.png"]
    files = [FIT_JSON, FITTED_CONFIG] + (figures if not args.no_plots else [])
    print("wrote %s in %s" % (", ".join(files), args.out))
    if not result.success:
        print("the fit stopped without converging: %s" % result.message, file=sys.stderr)
        return 3
    return 0
