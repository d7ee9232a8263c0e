"""The ``movifront-model`` command.

    movifront-model config [CONFIG] [--set KEY=VALUE ...]
        prints the complete config (the default one without CONFIG) as TOML,
        every field with its doc and unit in a comment
    movifront-model run [CONFIG] [--set KEY=VALUE ...] [--out DIR] [--no-plots]
        runs the model and writes DIR/run.nc and the figures
    movifront-model sweep [CONFIG] --vary KEY=VALUES [...] [--samples N --seed S]
        [--workers N | --scheduler ADDRESS | --scheduler-file FILE] [--out DIR]
        runs the config over a grid or an ensemble on Dask (docs/sweep.md)

Exit statuses, the same for every command: 0 the run did all the config
asked; 2 refused before the run (config, property set, data file, output
folder, command line); 3 stopped by a health check or a step that did not
converge; 4 ended early by the physics (the crystal dissolved, the shell
closed); 130 interrupted. Errors are one line "error: ..." on stderr; the
results computed before a stop are written first.
"""
import argparse
import os
import shlex
import sys
import time

import numpy as np

from .config import DAY, _parse_override as _parse_set, load_config
from .errors import ConfigError, MovifrontError, RunStopped


class ProgressBar:
    """A one-line progress bar on a terminal; silent when the stream is not one.

    It shows at most one step every `every` seconds (and the last one); the
    native engine reads `every` and calls it no more often than that.
    """

    def __init__(self, stream=None, width=30, every=0.1):
        self.stream = sys.stderr if stream is None else stream
        self.width = width
        self.every = every
        self.last = None
        self.shown = False
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()

    def line(self, k, steps, t, Xs):
        """The bar's text after step k of steps at time t (s) with the front at Xs (um)."""
        filled = self.width * k // steps
        return "[%s%s] %3d%%  step %d/%d  t = %.3f d  Xs = %.3f um" % (
            "#" * filled, "-" * (self.width - filled), 100 * k // steps, k, steps, t / DAY, Xs)

    def __call__(self, k, steps, t, Xs):
        if not self.enabled:
            return
        now = time.monotonic()
        if k < steps and self.last is not None and now - self.last < self.every:
            return
        self.last = now
        self.shown = True
        self.stream.write("\r" + self.line(k, steps, t, Xs))
        self.stream.flush()

    def close(self):
        """Ends the bar's line."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "error: %s\n" % message)


def parser():
    """The command's argument parser."""
    p = _Parser(prog="movifront-model",
                description="The moving-boundary crystal growth model: a crystal growing in a shrinking shell "
                            "of melt along a temperature path, with trace species and forward sensitivities.")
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
            s.add_argument("--resume", metavar="DIR",
                           help="continue the run whose checkpoint is in DIR (written every checkpoint.every "
                                "steps and when a run stops); its config comes from the checkpoint (--set may "
                                "change its [health], [checkpoint] and [output] fields), its results go to DIR "
                                "unless --out is given")
            s.add_argument("--estimate-error", action="store_true",
                           help="also run at half the steps and on every second grid point, and report the "
                                "Richardson estimate of the discretisation error in time and in space")
    from .sweep import SWEEP_HELP, add_arguments
    s = sub.add_parser("sweep", help=SWEEP_HELP, description=SWEEP_HELP)
    add_arguments(s)
    from .fitting import add_fit_command
    add_fit_command(sub)
    return p


def summary(ds):
    """Short lines describing a run's Dataset."""
    Xs, R = ds["front_radius"].values, ds["cell_radius"].values
    it = ds["newton_iterations"].values[1:]
    lines = ["final front %.4f um (from %.4f), cell radius %.4f um, after %.3f days"
             % (Xs[-1], Xs[0], R[-1], (ds["time"].values[-1] - ds["time"].values[0]) / DAY)]
    if it.size:
        lines.append("Newton iterations per step: mean %.2f, max %d" % (it.mean(), it.max()))
    drift = ds.attrs.get("health_budget_drift_main")
    if drift is not None:
        text = "content of crystal + melt, relative drift over the run: main species %.2e" % drift
        if "health_budget_drift_trace" in ds.attrs:
            text += ", trace species up to %.2e" % ds.attrs["health_budget_drift_trace"]
        lines.append(text)
    if "parameter" in ds.dims:
        for i, (p, unit) in enumerate(zip(ds["parameter"].values, ds["parameter_units"].values)):
            per = " per %s" % unit if str(unit) not in ("", "1") else ""
            lines.append("d Xs_final / d %s = %.6g um%s, d R_final / d %s = %.6g um%s"
                         % (p, ds["d_front_radius"].values[i, -1], per, p, ds["d_cell_radius"].values[i, -1], per))
    lines += health_lines(ds)
    lines.append("run time %.2f s" % ds.attrs["run_time_s"])
    return lines


def health_lines(ds):
    """The health checks' figures, warnings and the error estimate, for the summary."""
    a = ds.attrs
    lines = []
    if "health_peclet_max" in a:
        lines.append("health: largest cell Peclet number %.3g (%s), boundary-row pivot figure at most %.3g, "
                     "content drift up to %.2e; Newton steps on the round-off floor %d, stagnated %d"
                     % (a["health_peclet_max"], a["health_peclet_species"] or "-", a["health_boundary_rows_max"],
                        max(a["health_budget_drift_max_main"], a["health_budget_drift_max_trace"]),
                        a["health_newton_floor_steps"], a["health_newton_stagnated_steps"]))
    for w in filter(None, str(a.get("health_warnings", "")).split("\n")):
        lines.append("warning: " + w)
    if "error_front_time" in a:
        lines.append("discretisation error of the final front (estimated): %.3g um in time, %.3g um in space; "
                     "extrapolated front %.6g um" % (a["error_front_time"], a["error_front_space"],
                                                     a["error_front_extrapolated"]))
        lines.append("largest error of the final main profile: %.3g in time, %.3g in space"
                     % (a["error_main_time"], a["error_main_space"]))
        if "error_trace_time" in a:
            for name, et, es in zip(ds["species"].values, np.atleast_1d(a["error_trace_time"]),
                                    np.atleast_1d(a["error_trace_space"])):
                lines.append("  trace %s: %.3g in time, %.3g in space" % (name, et, es))
    return lines


def _run(args, argv):
    from .api import run

    resume = None
    if args.resume is not None:
        if args.config is not None:
            raise ConfigError("--resume %s: the run's config comes from its checkpoint; give no CONFIG"
                              % args.resume)
        from .api import _config_of
        from .checkpoint import load, resumed_config
        saved = _config_of(load(args.resume))
        resume, cfg = args.resume, resumed_config(saved, saved.replace(dict(map(_parse_set, args.sets))),
                                                  args.resume)
        args.out = args.out or args.resume
    else:
        cfg = load_config(args.config, args.sets)
    args.out = args.out or "out"
    plots = cfg["output.plots"] and not args.no_plots
    print("movifront-model: %d grid points (%s), %s, sensitivities: %s"
          % (cfg["grid.n"], cfg["grid.law"],
             ("dt %g s" % cfg["time.dt"]) if cfg["time.dt"] > 0 else "%d steps" % cfg["time.steps"],
             ", ".join(cfg["sensitivity.parameters"]) or "none"))
    bar = ProgressBar()
    command_line = shlex.join(["movifront-model"] + list(argv))
    try:
        ds = run(cfg, out=args.out, plots=plots, progress=bar, command_line=command_line,
                 resume=resume, estimate_error=args.estimate_error)
    except RunStopped as e:
        bar.close()
        if e.dataset is not None:
            print("the run stopped after step %d of %d; results so far written to %s"
                  % (e.dataset.attrs["steps_done"], e.dataset.attrs["steps"], os.path.join(args.out, "run.nc")),
                  file=sys.stderr)
            for line in health_lines(e.dataset):
                print(line, file=sys.stderr)
            if os.path.exists(os.path.join(args.out, "checkpoint.npz")):
                print("checkpoint written: movifront-model run --resume %s continues it%s"
                      % (args.out, "" if e.exit_status == 130 else
                         " (with --set health.KEY=... to let it past the check; nothing else may change)"),
                      file=sys.stderr)
        raise
    bar.close()
    species = ds.sizes.get("species", 0)
    print("property set %s, %d trace species" % (ds.attrs["properties"], species))
    for line in summary(ds):
        print(line)
    files = ["run.nc"]
    if plots:
        files += ["front.png", "profiles.png"] + (["sensitivity.png"] if "parameter" in ds.dims else [])
    print("wrote %s in %s" % (", ".join(files), args.out))
    return 0


def main(argv=None):
    """Entry point of ``movifront-model``; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser().parse_args(argv)
    try:
        if args.command == "config":
            cfg = load_config(args.config, args.sets)
            sys.stdout.write(cfg.to_toml(comments=True))
            return 0
        if args.command == "sweep":
            from .sweep import main as sweep_main
            return sweep_main(args, command_line=shlex.join(["movifront-model"] + list(argv)))
        if args.command == "fit":
            from .fitting import fit_command
            return fit_command(args, argv)
        return _run(args, argv)
    except MovifrontError as e:
        print("error: %s" % e, file=sys.stderr)
        return e.exit_status
    except KeyboardInterrupt:
        print("error: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
