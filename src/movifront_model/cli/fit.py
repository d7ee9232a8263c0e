"""movifront-model fit CONFIG --data FILE --fit NAME[,NAME...]: a fit of
config fields to a measured traverse, its summary and files."""
import shlex
import sys

from ..config import load_config
from ..errors import ConfigError
from ..studies.fit import FIT_FIGURE, FIT_JSON, FITTED_CONFIG, fit


def add_command(sub):
    """The fit command's parser, added to the subcommands sub."""
    text = "fit config fields to a measured zoning profile (weighted least squares, exact Jacobian)"
    s = sub.add_parser("fit", help=text, description=text)
    s.add_argument("config", metavar="CONFIG", help="TOML config file; its values are the start of the fit")
    s.add_argument("--data", required=True, action="append", metavar="FILE",
                   help="CSV: position_um (or spot coordinates x_um, y_um), then per species NAME and its "
                        "uncertainty NAME_sigma (or NAME_2SE, NAME_2SD, halved), optional spot_um; "
                        "docs/fitting.md")
    s.add_argument("--fit", required=True, action="append", metavar="NAME[,NAME...]", dest="names",
                   help="dotted config keys to fit, e.g. path.cooling_rate_K_per_day,species.La.D0")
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
    s.add_argument("--set", action="append", default=[], metavar="KEY=VALUE", dest="sets",
                   help="override a config field before the fit (as for run)")
    s.add_argument("--out", default="fit", metavar="DIR", help="output folder (default: fit)")
    s.add_argument("--no-plots", action="store_true", help="write fit.json and fitted.toml only")
    s.add_argument("--force", action="store_true",
                   help="replace an earlier result in DIR (refused without: its files are removed when the fit "
                        "writes, so none is left beside the new fit)")
    s.add_argument("--max-runs", type=int, default=None, metavar="N", help="stop after N model evaluations")


def command(args, argv):
    """movifront-model fit: the fit and its summary; returns the exit status."""
    if len(args.data) > 1:
        raise ConfigError("fit: --data is given %d times (%s); a fit takes one traverse"
                          % (len(args.data), ", ".join(args.data)))
    origin = None
    if args.origin is not None:
        try:
            origin = tuple(float(v) for v in args.origin.split(","))
        except ValueError:
            origin = ()
        if len(origin) != 2:
            raise ConfigError("fit: --origin %s: expected X,Y in um, e.g. --origin 120.5,88" % args.origin)
    cfg = load_config(args.config, args.sets)
    command_line = shlex.join(["movifront-model"] + list(argv))
    result = fit(cfg, args.data[0], args.names, spot=args.spot, from_rim=args.from_rim, log=args.log,
                 out=args.out, plots=not args.no_plots, max_runs=args.max_runs, command_line=command_line,
                 columns=args.columns, origin=origin, overwrite=args.force)
    print("fit of %s to %s (%d data)" % (", ".join(result.names), result.profile.source, len(result.profile)))
    print(result.summary())
    files = [FIT_JSON, FITTED_CONFIG] + ([FIT_FIGURE] if not args.no_plots else [])
    print("wrote %s in %s" % (", ".join(files), args.out))
    if not result.success:
        print("the optimiser stopped without converging: %s" % result.message, file=sys.stderr)
        return 3
    return 0
