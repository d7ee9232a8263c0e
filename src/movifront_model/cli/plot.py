"""movifront-model plot DIR: the figures of a run drawn again from its run.nc."""
import os

from ..errors import DataError
from ..output import plots, results
from ..runner import check_output

HELP = "draw the figures of a run from its run.nc (after run --no-plots, or a run from Python)"


def add_command(sub):
    """The plot command's parser, added to the subcommands sub."""
    s = sub.add_parser("plot", help=HELP, description=HELP)
    s.add_argument("run", metavar="RUN", help="a run's output folder (holding run.nc) or a run.nc file")
    s.add_argument("--out", default=None, metavar="DIR", help="folder for the figures (default: the run's)")


def source_of(run):
    """The run.nc a RUN argument names: the file itself, or run.nc in the folder."""
    path = os.path.join(run, "run.nc") if os.path.isdir(run) else run
    if not os.path.isfile(path):
        raise DataError("%s: no run.nc there (a run's output folder, or its run.nc file)" % run)
    return path


def command(args):
    """movifront-model plot: reads the run, writes its figures; returns the exit status."""
    path = source_of(args.run)
    try:
        ds = results.read(path)
    except (OSError, ValueError) as e:
        raise DataError("%s: not a run's netCDF file (%s)" % (path, e)) from None
    out = check_output(args.out if args.out is not None else os.path.dirname(os.path.abspath(path)))
    try:
        files = plots.write_all(ds, out)
    except KeyError as e:
        raise DataError("%s: not a run's results (no variable %s)" % (path, e)) from None
    print("wrote %s in %s" % (", ".join(os.path.basename(f) for f in files), out))
    return 0
