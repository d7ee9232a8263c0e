"""movifront-model plot DIR: the figures of a run drawn again from its run.nc."""
import os

from ..errors import DataError
from ..output import plots, results
from ..runner import check_output
from ..studies.sample import envelope
from ..studies.sample.posterior import POSTERIOR_FILE, arviz

HELP = ("draw the figures of a run from its run.nc (after run --no-plots, or a run from Python), or a node "
        "path's envelope from a sampling's posterior.nc")


def add_command(sub):
    """The plot command's parser, added to the subcommands sub."""
    s = sub.add_parser("plot", help=HELP, description=HELP)
    s.add_argument("run", metavar="RUN", help="a run's output folder (holding run.nc) or a run.nc file; or a "
                   "sampling's folder (holding posterior.nc) or its posterior.nc")
    s.add_argument("--out", default=None, metavar="DIR", help="folder for the figures (default: the run's)")


def source_of(run):
    """The run.nc (or a sampling's posterior.nc) a RUN argument names: the
    file itself, or the one in the folder."""
    path = run
    if os.path.isdir(run):
        path = os.path.join(run, "run.nc")
        if not os.path.isfile(path) and os.path.isfile(os.path.join(run, POSTERIOR_FILE)):
            path = os.path.join(run, POSTERIOR_FILE)
    if not os.path.isfile(path):
        raise DataError("%s: no run.nc there (a run's output folder or its run.nc file; or a sampling's folder "
                        "holding %s, or that file)" % (run, POSTERIOR_FILE))
    return path


def _envelope(path, out):
    """A sampling's envelope from its posterior.nc."""
    try:
        idata = arviz().from_netcdf(path)
    except (OSError, ValueError) as e:
        raise DataError("%s: not a sampling's posterior file (%s)" % (path, e)) from None
    if "posterior" not in idata.groups() or not envelope.applies(idata):
        raise DataError("%s: not a sampling of a node path's temperatures (path.kind = \"nodes\", --fit "
                        "path.node.K.T): it has no envelope" % path)
    envelope.envelope_figure(idata, os.path.join(out, envelope.ENVELOPE_FILE))
    print("wrote %s in %s" % (envelope.ENVELOPE_FILE, out))
    return 0


def command(args):
    """movifront-model plot: reads the run (or the sampling), writes its figures; returns the exit status."""
    path = source_of(args.run)
    if os.path.basename(path) == POSTERIOR_FILE:
        return _envelope(path, check_output(args.out if args.out is not None else
                                            os.path.dirname(os.path.abspath(path))))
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
