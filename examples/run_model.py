"""Run the example moving-boundary model and write its results.

A seed crystal grows in a cell of melt along a temperature path (quench to a
hold, then cooling); the main species is stepped by Newton's method, the
trace species of the property module follow on the same geometry, and the
forward sensitivity of the whole run to one parameter is carried along.

    python examples/run_model.py                 # default run, a few seconds
    python examples/run_model.py --param Dmain --n 201 --steps 4000 --out out2
    python examples/run_model.py --benchmark 0.5 # similarity-growth check

Writes into the output folder: run.npz (np.savez_compressed: times,
temperature, radii, velocities, Newton iterations, saved profiles of the
main and trace species and their sensitivities, the crystal's rim
composition per step, the content budgets) and front.png, profiles.png,
sensitivity.png.
"""
import argparse
import math
import os
import sys
import time

import numpy as np

import model


class Progress:
    """A one-line progress display, shown only once a run takes a while."""

    def __init__(self, stream=sys.stderr, delay=2.0):
        self.stream = stream
        self.delay = delay
        self.start = time.monotonic()
        self.last = None
        self.tty = hasattr(stream, "isatty") and stream.isatty()

    def __call__(self, k, steps, t, Xs):
        now = time.monotonic()
        if now - self.start < self.delay:
            return
        if self.last is not None and now - self.last < (0.25 if self.tty else 5.0):
            return
        self.last = now
        line = "[%3d%%] step %d/%d  t = %.3f d  Xs = %.3f um" % (100 * k // steps, k, steps, t / model.DAY, Xs)
        self.stream.write(("\r" + line) if self.tty else (line + "\n"))
        self.stream.flush()

    def close(self):
        if self.last is not None and self.tty:
            self.stream.write("\n")
            self.stream.flush()


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows defaults, except the None and False of options without one."""

    def _get_help_string(self, action):
        if action.default is None or action.default is False:
            return action.help
        return super()._get_help_string(action)


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Grow a crystal in a melt cell along a temperature path with the movifront kernels: "
                    "main species by Newton's method, trace species on the same geometry, forward "
                    "sensitivity of the run to one parameter.",
        formatter_class=_HelpFormatter)
    g = p.add_argument_group("grid")
    g.add_argument("--n", type=int, default=201, help="grid points across the melt shell")
    g.add_argument("--grid", choices=model.GRID_LAWS, default="ends",
                   help="grid law: ends bunches points toward both boundaries (3s^2 - 2s^3), power toward "
                        "the crystal face only (s^p), uniform not at all")
    g.add_argument("--grid-power", type=float, default=2.0, help="exponent p of the power grid law")
    t = p.add_argument_group("time")
    steps = t.add_mutually_exclusive_group()
    steps.add_argument("--steps", type=int, default=None, help="number of time steps (default 3000; 200 with --benchmark)")
    steps.add_argument("--dt", type=float, default=None,
                       help="uniform time step in seconds (the step count follows from the path)")
    t.add_argument("--time-power", type=float, default=2.0,
                   help="exponent of the time grid (1 = uniform; >1 bunches steps toward the start)")
    t.add_argument("--path", default=None,
                   help="temperature path 'days:K,days:K,...' (default %s)" % model.DEFAULT_PATH.describe())
    m = p.add_argument_group("model")
    m.add_argument("--seed-radius", type=float, default=2.0, help="initial crystal radius, um")
    m.add_argument("--cell-radius", type=float, default=250.0, help="initial melt cell radius, um")
    m.add_argument("--water", type=float, default=3.0, help="water content of the melt, wt%%")
    m.add_argument("--cell-loss", type=float, default=0.3,
                   help="fraction of the cell volume taken by other phases at the lowest temperature")
    s = p.add_argument_group("solution")
    s.add_argument("--param", choices=list(model.CoolingScenario.PARAMETERS) + ["none"], default="T",
                   help="parameter of the forward sensitivity: T (temperature offset, K), Dmain (factor on "
                        "the main diffusivity), Csat (factor on the saturation), shrink (factor on the "
                        "other phases' volume), none")
    s.add_argument("--tol", type=float, default=1e-12, help="relative Newton tolerance")
    s.add_argument("--save-every", type=int, default=None,
                   help="save profiles every this many steps (default: about 100 snapshots)")
    o = p.add_argument_group("output")
    o.add_argument("--out", default="out", help="output folder")
    o.add_argument("--no-plots", action="store_true", help="write the archive only")
    p.add_argument("--benchmark", type=float, metavar="K", default=None,
                   help="instead of the model, run the similarity growth problem of supersaturation K "
                        "(0 < K < 2) on the chosen grid and print the front error")
    args = p.parse_args(argv)
    if args.n < 3:
        p.error("--n must be at least 3")
    if args.steps is not None and args.steps < 1:
        p.error("--steps must be at least 1")
    if args.dt is not None and not args.dt > 0:
        p.error("--dt must be positive")
    try:
        args.path = model.DEFAULT_PATH if args.path is None else model.TemperaturePath.parse(args.path)
    except ValueError as e:
        p.error(str(e))
    if args.path.end <= args.path.start:
        p.error("the temperature path must span a positive time")
    if not 0 < args.seed_radius < args.cell_radius:
        p.error("need 0 < --seed-radius < --cell-radius")
    return args


def run_benchmark(args):
    steps = 200 if args.steps is None else args.steps
    start = time.monotonic()
    x, exact, res = model.growth_benchmark(args.benchmark, n=args.n, steps=steps, law=args.grid,
                                           power=args.grid_power, tol=args.tol)
    print("similarity growth, k = %g: lambda = %.6f" % (args.benchmark, model.growth_constant(args.benchmark)))
    print("front at t_end: computed %.8f, exact %.8f, relative error %.3e" % (x, exact, (x - exact) / exact))
    print("%d points (%s grid), %d steps, Newton iterations per step: mean %.2f, max %d, %.2f s"
          % (args.n, args.grid, steps, res.iterations.mean(), res.iterations.max(), time.monotonic() - start))
    return 0


def plot(result, scenario, folder):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    days = result.t / model.DAY
    lam, D, _ = scenario.hold_growth()
    age = scenario.virtual_age()
    hold_end = scenario.path.times[1] if len(scenario.path.times) > 1 else scenario.path.end
    files = []

    fig, (ax, axT) = plt.subplots(2, 1, sharex=True, figsize=(7, 6), height_ratios=[3, 1])
    ax.plot(days, result.Xs, label="computed front $X_s$")
    if lam is not None:
        th = np.linspace(result.t[0], result.t[-1], 400)
        ax.plot(th / model.DAY, lam * np.sqrt(D * (th + age)), "--",
                label=r"similarity law $\lambda\sqrt{D(t+t_v)}$ at %g K ($\lambda$ = %.4f)"
                % (scenario.path.temps[0], lam))
    ax.axvline(hold_end / model.DAY, color="0.6", lw=0.8)
    ax.set_ylim(0, 1.3 * np.nanmax(result.Xs))
    ax.set_ylabel("crystal radius (um)")
    ax.legend(loc="lower right")
    ax.set_title("Front radius (cell radius %.1f -> %.1f um)" % (result.R[0], result.R[-1]))
    axT.plot(days, result.T, color="C3")
    axT.set_ylabel("T (K)")
    axT.set_xlabel("time (days)")
    fig.tight_layout()
    files.append(os.path.join(folder, "front.png"))
    fig.savefig(files[-1], dpi=120)
    plt.close(fig)

    r = result.Xs[-1] + result.xi * (result.R[-1] - result.Xs[-1])
    r0 = result.Xs[0] + result.xi * (result.R[0] - result.Xs[0])
    fig, (a1, a2, a3) = plt.subplots(1, 3, figsize=(16, 4.5))
    a1.plot(r0, result.u[0], ":", label="initial")
    a1.plot(r, result.u[-1], label="final")
    a1.set_xlabel("radius (um)")
    a1.set_ylabel("main species (relative to initial melt)")
    a1.set_title("Main species")
    a1.legend()
    if result.trace is not None:
        for k, name in enumerate(result.species):
            a2.semilogy(r, result.trace[-1, :, k], label=name)
        a2.set_xlabel("radius (um)")
        a2.set_ylabel("trace species (relative to initial melt)")
        a2.set_title("Trace species, final")
        a2.legend(ncol=2, fontsize="small")
        for k, name in enumerate(result.species):
            a3.semilogy(result.Xs[1:], result.rim[1:, k], label=name)
        a3.set_xlabel("radius in the crystal (um)")
        a3.set_ylabel("crystal composition (relative to initial melt)")
        a3.set_title("Crystal zoning: Kd x melt at the front")
        a3.legend(ncol=2, fontsize="small")
    fig.tight_layout()
    files.append(os.path.join(folder, "profiles.png"))
    fig.savefig(files[-1], dpi=120)
    plt.close(fig)

    if result.parameter is not None:
        fig, (a1, a2, a3) = plt.subplots(1, 3, figsize=(15, 4.5))
        p = result.parameter
        a1.plot(days, result.dXs)
        a1.set_xlabel("time (days)")
        a1.set_ylabel("d Xs / d %s (um per unit)" % p)
        a1.set_title("Front sensitivity")
        a2.plot(r, result.du[-1])
        a2.set_xlabel("radius (um)")
        a2.set_ylabel("d u / d %s" % p)
        a2.set_title("Main species sensitivity, final")
        if result.dtrace is not None:
            for k, name in enumerate(result.species):
                # Relative sensitivity: d ln c / dp, comparable across species.
                a3.plot(r, result.dtrace[-1, :, k] / result.trace[-1, :, k], label=name)
            a3.set_xlabel("radius (um)")
            a3.set_ylabel("d ln c / d %s" % p)
            a3.set_title("Trace species sensitivity, final")
            a3.legend(ncol=2, fontsize="small")
        fig.tight_layout()
        files.append(os.path.join(folder, "sensitivity.png"))
        fig.savefig(files[-1], dpi=120)
        plt.close(fig)
    return files


def main(argv=None):
    args = parse_args(argv)
    if args.benchmark is not None:
        if not 0 < args.benchmark < 2:
            print("error: --benchmark K needs 0 < K < 2", file=sys.stderr)
            return 2
        return run_benchmark(args)

    scenario = model.CoolingScenario(path=args.path, Xs_init=args.seed_radius, R_init=args.cell_radius,
                                     xh2o=args.water, cell_loss=args.cell_loss)
    xi = model.make_grid(args.n, args.grid, args.grid_power)
    t0, t1 = args.path.start, args.path.end
    if args.dt is not None:
        steps = max(1, int(math.ceil((t1 - t0) / args.dt - 1e-9)))
        times = np.minimum(t0 + args.dt * np.arange(steps + 1), t1)
    else:
        steps = 3000 if args.steps is None else args.steps
        times = model.make_times(t0, t1, steps, args.time_power)
    ntr = len(model.movifront.mp.Kdd(args.path(t0)))
    state = scenario.initial_state(xi, ntr)
    parameter = None if args.param == "none" else args.param
    save_every = args.save_every or max(1, steps // 100)

    print("crystal in a melt cell: seed %.3g um, cell %.3g um, path %s"
          % (args.seed_radius, args.cell_radius, args.path.describe()))
    print("%d grid points (%s), %d steps, %d trace species, sensitivity to %s"
          % (args.n, args.grid, steps, ntr, parameter or "nothing"))
    start = time.monotonic()
    progress = Progress()
    try:
        result = model.run(scenario, xi, times, state, parameter=parameter, tol=args.tol,
                           save_every=save_every, progress=progress)
    except RuntimeError as e:   # NewtonError included
        progress.close()
        print("error: %s\nthe run stopped: a crystal dissolving away, or a step too long for the front, "
              "ends it" % e, file=sys.stderr)
        return 1
    progress.close()
    elapsed = time.monotonic() - start

    main_budget, trace_budget = model.budgets(result, scenario.main.Czirc)
    os.makedirs(args.out, exist_ok=True)
    archive = os.path.join(args.out, "run.npz")
    arrays = result.arrays()
    arrays["budget_main"] = main_budget
    if trace_budget is not None:
        arrays["budget_trace"] = trace_budget
    np.savez_compressed(archive, **arrays)
    files = [archive]
    if not args.no_plots:
        files += plot(result, scenario, args.out)

    print("final front %.4f um (from %.4f), cell radius %.4f um, after %.3f days"
          % (result.Xs[-1], result.Xs[0], result.R[-1], result.t[-1] / model.DAY))
    print("Newton iterations per step: mean %.2f, max %d (tolerance %g)"
          % (result.iterations.mean(), result.iterations.max(), args.tol))
    drift = "main species %.2e" % abs(main_budget[-1] / main_budget[0] - 1)
    if trace_budget is not None:
        drift += ", trace species up to %.2e" % np.max(abs(trace_budget[-1] / trace_budget[0] - 1))
    print("content of crystal + melt, relative drift over the run: " + drift)
    if parameter is not None:
        print("d Xs_final / d %s = %.6g um, d R_final / d %s = %.6g um"
              % (parameter, result.dXs[-1], parameter, result.dR[-1]))
    print("run time %.2f s; wrote %s" % (elapsed, ", ".join(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
