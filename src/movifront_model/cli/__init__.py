"""The ``movifront-model`` command.

    movifront-model config [CONFIG] [--set KEY=VALUE ...]
        prints the complete config (the default one without CONFIG) as TOML,
        every field with its doc and unit in a comment
    movifront-model run [CONFIG] [--set KEY=VALUE ...] [--out DIR] [--no-plots]
        runs the model and writes DIR/run.nc and the figures
    movifront-model sweep [CONFIG] --vary KEY=VALUES [...] [--samples N --seed S]
        [--workers N | --scheduler ADDRESS | --scheduler-file FILE] [--out DIR]
        runs the config over a grid or an ensemble on Dask (docs/sweep.md)
    movifront-model fit CONFIG --data FILE --fit NAME[,NAME...] [--out DIR]
        fits config fields to a measured traverse (docs/fitting.md)
    movifront-model plot RUN [--out DIR]
        draws the figures of a run again from its run.nc (RUN: its folder or file)
    movifront-model sample CONFIG --data ... --fit ... --prior KEY=KIND:A:B [--method emcee|nuts]
        samples the posterior of fitted fields (docs/sampling.md)

Exit statuses, the same for every command: 0 the run did all the config
asked; 2 refused before the run (config, property set, data file, output
folder, command line); 3 stopped by a health check, a step that did not
converge or one whose numbers blew up; 4 ended early by the physics (the crystal dissolved, the shell
closed); 130 interrupted (Ctrl-C), 143 terminated (SIGTERM, handled as
Ctrl-C: checkpoint and results kept). Errors are one line "error: ..." on stderr; the
results computed before a stop are written first.
"""
import argparse
import gc
import shlex
import signal
import sys
import threading

from ..compat import package_version
from ..config import load_config
from ..errors import MovifrontError
from . import fit, plot, run, sample, sweep


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "error: %s\n" % message)


def parser():
    """The command's argument parser."""
    p = _Parser(prog="movifront-model",
                description="The moving-boundary crystal growth model: a crystal growing in a shrinking shell "
                            "of melt along a temperature path, with trace species and forward sensitivities.")
    p.add_argument("--version", action="version", version="movifront-model %s" % package_version())
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    for name, text in (("config", "print the complete config (the default one without CONFIG) as TOML"),
                       ("run", "run the model and write DIR/run.nc and the figures")):
        s = sub.add_parser(name, help=text, description=text)
        s.add_argument("config", nargs="?", metavar="CONFIG", help="TOML config file (default: the embedded one)")
        s.add_argument("--set", action="append", default=[], metavar="KEY=VALUE", dest="sets",
                       help="override a field, VALUE read as TOML (a bare word is a string); repeatable, "
                            "e.g. --set grid.n=401 --set 'path.file=\"T.csv\"'")
        if name == "run":
            s.add_argument("--out", default=None, metavar="DIR", help="output folder (default: out)")
            s.add_argument("--no-plots", action="store_true", help="write run.nc only")
            s.add_argument("--force", action="store_true",
                           help="replace an earlier result in DIR (refused without: its files are removed first, "
                                "so none is left beside the new run)")
            s.add_argument("--resume", metavar="DIR",
                           help="continue the run whose checkpoint is in DIR (written every checkpoint.every "
                                "steps and when a run stops); its config comes from the checkpoint (--set may "
                                "change its [health], [checkpoint] and [output] fields), its results go to DIR "
                                "unless --out is given")
            s.add_argument("--estimate-error", action="store_true",
                           help="also run at half the steps and on every second grid point (or, where "
                                "those cannot run, twice the steps and 2n - 1 points), and report the "
                                "Richardson estimate of the discretisation error in time and in space")
    s = sub.add_parser("sweep", help=sweep.HELP, description=sweep.HELP)
    sweep.add_arguments(s)
    fit.add_command(sub)
    plot.add_command(sub)
    sample.add_command(sub)
    return p


class _Terminated:
    """SIGTERM (what batch systems send at a time limit) handled as Ctrl-C:
    the run stops at its next step, keeps its checkpoint and results, and
    the command exits with 143 (128 + SIGTERM) instead of 130."""

    def __init__(self):
        self.seen = False
        self.previous = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGTERM, self._handle)
        return self

    def _handle(self, signum, frame):
        self.seen = True
        raise KeyboardInterrupt

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGTERM, self.previous)

    def status(self, status):
        """The exit status of a command that ended with status."""
        return 128 + signal.SIGTERM if self.seen and status == 130 else status


def main(argv=None):
    """Entry point of ``movifront-model``; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser().parse_args(argv)
    with _Terminated() as term:
        return term.status(_command(args, argv, term))


def _command(args, argv, term):
    try:
        if args.command == "config":
            cfg = load_config(args.config, args.sets)
            sys.stdout.write(cfg.to_toml(comments=True))
            return 0
        if args.command == "sweep":
            return sweep.main(args, command_line=shlex.join(["movifront-model"] + list(argv)))
        if args.command == "fit":
            return fit.command(args, argv)
        if args.command == "plot":
            return plot.command(args)
        if args.command == "sample":
            return sample.command(args, argv)
        return run.command(args, argv)
    except MovifrontError as e:
        print("error: %s%s" % (e, " (terminated: SIGTERM)" if term.seen else ""), file=sys.stderr)
        return e.exit_status
    except KeyboardInterrupt:
        print("error: %s" % ("terminated (SIGTERM)" if term.seen else "interrupted"), file=sys.stderr)
        return 130


def entry():
    """The console script: main() with sys.argv, then an exit that skips the
    garbage collector's passes over everything the command made and
    imported (xarray, pandas, matplotlib: some 200 000 objects), which the
    interpreter's teardown would otherwise run, about a fifth of a second
    of a short command. The objects are moved out of the collector's view
    (gc.freeze); teardown then frees what it frees as before, and the exit
    handlers run as before."""
    status = main()
    gc.freeze()
    return status
