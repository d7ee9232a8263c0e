"""movifront-model run: one run of a config, its progress and its summary."""
import os
import shlex
import sys

import numpy as np

from .. import runner
from ..config import DAY, load_config, parse_override
from ..errors import ConfigError, HealthCheckFailed, RunStopped
from ..output import checkpoint, painter, results
from ..output.progress import ProgressBar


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
    if "output_bytes_estimate" in ds.attrs:
        lines.append("saved output about %s (estimated before the run: profiles, traces and their tangents at %d "
                     "saved steps, and the time series)" % (results.size_text(int(ds.attrs["output_bytes_estimate"])),
                                                             ds.sizes["saved"]))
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
    for name in ("plausibility_warnings", "health_warnings"):
        for w in filter(None, str(a.get(name, "")).split("\n")):
            lines.append("warning: " + w)
    if str(a.get("error_estimate", "")).startswith("not available"):
        lines.append("discretisation error of the final front: " + a["error_estimate"])
    if "error_front_time" in a:
        lines.append("discretisation error of the final front (estimated): %.3g um in time, %.3g um in space; "
                     "extrapolated front %.6g um" % (a["error_front_time"], a["error_front_space"],
                                                     a["error_front_extrapolated"]))
        if "error_estimate" in a:
            lines.append("  from " + a["error_estimate"])
        lines.append("largest error of the final main profile: %.3g in time, %.3g in space"
                     % (a["error_main_time"], a["error_main_space"]))
        if "error_trace_time" in a:
            for name, et, es in zip(ds["species"].values, np.atleast_1d(a["error_trace_time"]),
                                    np.atleast_1d(a["error_trace_space"])):
                lines.append("  trace %s: %.3g in time, %.3g in space" % (name, et, es))
    return lines


def command(args, argv):
    """movifront-model run: the run of a config (or a resumed one) and its summary; returns the exit status."""
    resume = None
    if args.resume is not None:
        if args.config is not None:
            raise ConfigError("--resume %s: the run's config comes from its checkpoint; give no CONFIG"
                              % args.resume)
        saved = checkpoint.load(args.resume).config()
        resume, cfg = args.resume, checkpoint.resumed_config(saved, saved.replace(dict(map(parse_override, args.sets))),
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
    # With a second core, the figures are drawn by a child that imports
    # matplotlib while the run steps (output.painter); the same figures.
    draw = painter.Painter() if plots and painter.available() else None
    try:
        ds = runner.run(cfg, out=args.out, plots=draw or plots, progress=bar, command_line=command_line,
                        resume=resume, estimate_error=args.estimate_error, overwrite=args.force)
    except RunStopped as e:
        bar.close()
        if e.dataset is not None:
            print("the run stopped after step %d of %d; results so far written to %s"
                  % (e.dataset.attrs["steps_done"], e.dataset.attrs["steps"], os.path.join(args.out, "run.nc")),
                  file=sys.stderr)
            for line in health_lines(e.dataset):
                print(line, file=sys.stderr)
            # Resuming continues an interrupted run, and one a health check stopped once the check is
            # let past; the physics (exit 4), Newton or a blow-up would stop it again at the same step.
            resumable = e.exit_status == 130 or isinstance(e, HealthCheckFailed)
            if resumable and os.path.exists(os.path.join(args.out, "checkpoint.npz")):
                print("checkpoint written: movifront-model run --resume %s continues it%s"
                      % (args.out, "" if e.exit_status == 130 else
                         " (with --set health.KEY=... to let it past the check; nothing else may change)"),
                      file=sys.stderr)
        raise
    finally:
        if draw is not None:
            draw.close()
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
