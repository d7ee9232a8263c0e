"""Regenerate the validation figures of docs/validation.md into docs/figures/.

    .venv/bin/python docs/make_figures.py            # all figures, about 20 s
    .venv/bin/python docs/make_figures.py growth     # only the named ones

Builds the model package's problems (movifront_model.problem) and steps them
with its Python engine (movifront_model.engine.python). Each case
prints the errors it measured; docs/validation.md quotes them.
"""
import math
import pathlib
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from movifront_model import load_config, problem, properties  # noqa: E402
from movifront_model.engine import python as python_engine  # noqa: E402
from movifront_model.output import results  # noqa: E402
from movifront_model.problem import similarity  # noqa: E402

import movifront  # noqa: E402  (after the package, which supplies a property module when there is none)

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"
DAY = 86400.0

DPI = 100
CASES_K = (0.1, 0.5, 1.0)


def save(fig, name):
    FIGURES.mkdir(parents=True, exist_ok=True)
    fig.tight_layout()
    path = FIGURES / name
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    print("wrote", path.relative_to(ROOT))


def cell_ticks(ax, cells):
    """Plain tick labels at the grid sizes of a log-log axis."""
    ax.set_xticks(cells)
    ax.set_xticks([], minor=True)
    ax.set_xticklabels([str(c) for c in cells])


def convergence_axes(ax, sizes, slopes, xlabel, ylabel, title):
    """Reference slopes {order: (coefficient, style)}, plain ticks, labels and legend
    of a log-log convergence plot."""
    c = np.array(sizes, dtype=float)
    for order, (coefficient, style) in slopes.items():
        ax.loglog(c, coefficient * c ** -float(order), style, color="k", lw=0.8, label="slope %d" % order)
    cell_ticks(ax, sizes)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.legend(fontsize="small")


def orders(errors):
    return [math.log2(a / b) for a, b in zip(errors, errors[1:])]


def report(title, sizes, errors):
    print("  %s: %s" % (title, ", ".join("%d: %.3e" % (s, e) for s, e in zip(sizes, errors))))
    print("    observed orders %s" % ", ".join("%.2f" % o for o in orders(errors)))


# ---------------------------------------------------------------------------
# (a) a sphere growing from a supersaturated melt
# ---------------------------------------------------------------------------

def growth_benchmark(k, n=101, steps=200, law="ends", D=1.0, t0=1.0, t_end=4.0, margin=8.0, wall=None):
    """The similarity problem of supersaturation k from t0 to t_end.

    Cm = 0, Czirc = 1, Cinf = k/2; the run starts from the exact profile at
    t0 and the wall, margin diffusion lengths beyond the final front (or at
    the radius wall), stays put (dXdt = 0). Returns (computed final front,
    exact final front, Records).
    """
    lam = similarity.growth_constant(k)
    Xs0 = lam * math.sqrt(D * t0)
    R = (lam + margin) * math.sqrt(D * t_end) if wall is None else wall
    xi = problem.make_grid(n, law)
    u0 = similarity.similarity_profile(Xs0 + xi * (R - Xs0), t0, D, 0.5 * k, 0.0, lam)
    u0[0] = 0.0
    model = problem.constant_model(xi, problem.make_times(t0, t_end, steps), u0, R, Xs0,
                                   Cm=0.0, Dj=D, Czirc=1.0, save_every=steps)
    raw = python_engine.run_model(model)
    return raw.Xs[-1], lam * math.sqrt(D * t_end), raw

def growth():
    print("similarity growth: front against lambda sqrt(D t), t = 1 .. 4, D = 1")
    fig, (ax, axe) = plt.subplots(1, 2, figsize=(11, 4.2))
    for k in CASES_K:
        computed, exact, res = growth_benchmark(k)
        lam = similarity.growth_constant(k)
        t = np.linspace(res.times[0], res.times[-1], 200)
        line, = ax.plot(res.times, res.Xs, lw=2, label="k = %g (lambda = %.4f)" % (k, lam))
        ax.plot(t, lam * np.sqrt(t), "k--", lw=0.8)
        axe.plot(res.times[1:], (res.Xs[1:] - lam * np.sqrt(res.times[1:])) / (lam * np.sqrt(res.times[1:])),
                 color=line.get_color(), label="k = %g" % k)
        print("  k = %g: lambda = %.6f, final front %.6f vs %.6f, relative error %.2e, Newton iterations "
              "mean %.2f max %d" % (k, lam, computed, exact, (computed - exact) / exact,
                                    res.iterations[1:].mean(), res.iterations[1:].max()))
    ax.plot([], [], "k--", lw=0.8, label=r"$\lambda\sqrt{Dt}$")
    ax.set_xlabel("t (model time, D = 1)")
    ax.set_ylabel("front radius Xs")
    ax.set_title("Front vs similarity law (101 points, ends grid, 200 steps)")
    ax.legend()
    axe.axhline(0.0, color="0.6", lw=0.8)
    axe.set_xlabel("t")
    axe.set_ylabel("relative front error")
    axe.set_title("Front error along the run")
    axe.legend()
    save(fig, "growth_front.png")

    # Error against the grid size, the step count growing as the square of the
    # cells so that the first-order time error shrinks in step.
    print("  error vs grid (steps = cells^2 / 16), k = 0.5")
    cells = [16, 32, 64, 128, 256]
    fig, (ax, axt) = plt.subplots(1, 2, figsize=(11, 4.2))
    for law in problem.GRID_LAWS:
        errors = []
        for c in cells:
            computed, exact, _ = growth_benchmark(0.5, n=c + 1, steps=max(16, c * c // 16), law=law)
            errors.append(abs(computed - exact) / exact)
        report(law, cells, errors)
        ax.loglog(cells, errors, "o-", label=law)
    convergence_axes(ax, cells, {1: (3.0, ":"), 2: (6.0, "--")}, "cells (n - 1)",
                     "relative front error at t = 4", "Space: steps = cells$^2$/16")

    # Error against the step count on a fine grid: backward Euler, first order.
    print("  error vs steps, 801 points (ends grid), k = 0.5")
    steps = [10, 20, 40, 80, 160, 320]
    errors = []
    for s in steps:
        computed, exact, _ = growth_benchmark(0.5, n=801, steps=s)
        errors.append(abs(computed - exact) / exact)
    report("steps", steps, errors)
    axt.loglog(steps, errors, "o-", label="ends grid, 801 points")
    convergence_axes(axt, steps, {1: (errors[0] * steps[0], ":")}, "time steps",
                     "relative front error at t = 4", "Time: uniform steps")
    save(fig, "growth_convergence.png")


# ---------------------------------------------------------------------------
# (b) hollow sphere at rest, and a closed cell
# ---------------------------------------------------------------------------

def steady_profile(xi, Xs, R, Cm, Cout, Dj, rng):
    """One very long step with both boundaries at rest, the wall held at Cout."""
    ujm = rng.uniform(0.0, 2.0, len(xi))
    u = ujm.copy()
    u[1] = Cm
    gamma = {"Cm": Cm, "Dj": Dj, "dXdt": 0.0}
    constants = {"Czirc": Cm + 3.0, "kpl": 0.2}
    _, _, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R, Xs, xi, 1e14, constants)
    lower, diag, sm = np.array(lower), np.array(diag), np.array(sm)
    lower[-1], diag[-1], sm[-1] = 0.0, 1.0, Cout
    return python_engine.solve_tridiagonal(lower, diag, np.asarray(upper), sm)


def steady():
    print("hollow sphere at rest: A + B/r")
    rng = np.random.default_rng(3)
    fig, (ax, axe, axm) = plt.subplots(1, 3, figsize=(15, 4.2))
    worst = 0.0
    for trial in range(4):
        n = int(rng.integers(6, 40))
        xi = np.sort(rng.uniform(0.0, 1.0, n))
        xi[0], xi[-1] = 0.0, 1.0
        Xs = rng.uniform(0.2, 3.0)
        R = Xs + rng.uniform(1.0, 10.0)
        Cm, Cout = rng.uniform(-1, 1), rng.uniform(-1, 1)
        u = steady_profile(xi, Xs, R, Cm, Cout, rng.uniform(0.1, 10.0), rng)
        r = Xs + xi * (R - Xs)
        B = (Cm - Cout) / (1.0 / Xs - 1.0 / R)
        A = Cm - B / Xs
        exact = A + B / r
        err = np.max(np.abs(u - exact)) / max(1.0, abs(A), abs(B / Xs))
        worst = max(worst, err)
        line, = ax.plot(r, u, "o", ms=4, label="random grid, %d points" % n)
        rr = np.linspace(Xs, R, 200)
        ax.plot(rr, A + B / rr, "-", color=line.get_color(), lw=0.8)
        axe.semilogy(r[1:-1], np.maximum(np.abs(u - exact)[1:-1], 1e-18), "o-", ms=3, color=line.get_color())
    print("  largest error on random grids (relative to the solution's scale): %.1e" % worst)
    ax.set_xlabel("r")
    ax.set_ylabel("u")
    ax.set_title("Steady hollow sphere: nodes vs A + B/r")
    ax.legend(fontsize="small")
    axe.set_xlabel("r")
    axe.set_ylabel("|u - (A + B/r)|")
    axe.set_title("Error at the interior nodes (rounding)")

    # A closed cell: the depletion reaches the wall and the wall's row decides
    # the budget.
    print("closed cell (k = 0.5, wall 3 diffusion lengths out): mass defect at t = 4")
    lam = similarity.growth_constant(0.5)
    cells = [16, 32, 64, 128, 256]
    for law in ("ends", "power", "uniform"):
        defects = []
        for c in cells:
            _, _, raw = growth_benchmark(0.5, n=c + 1, steps=max(16, c * c // 16), law=law, wall=lam + 3.0)
            mass, _ = results.budgets(raw)
            defects.append(abs(mass[-1] - mass[0]) / mass[0])
        report(law, cells, defects)
        axm.loglog(cells, defects, "o-", label=law)
    convergence_axes(axm, cells, {2: (0.3, "--"), 1: (0.05, ":")}, "cells (n - 1)",
                     "relative mass defect at t = 4", "Closed cell: budget of crystal + melt")
    save(fig, "steady_and_closed_cell.png")


# ---------------------------------------------------------------------------
# (c) forward sensitivities against central differences
# ---------------------------------------------------------------------------

# (config key, difference step): the steps balance the differences' truncation
# against the rounding carried through the runs.
SENSITIVITY_CASES = [("path.offset", 1e-2), ("main.D0", 3e-4 * 1.3e-3), ("main.Cref", 1e-3),
                     ("geometry.cell_loss", 3e-4 * 0.3)]
SENSITIVITY_RUN = {"grid.n": 41, "time.steps": 60, "solver.tol": 1e-13}


def reference_set(cfg):
    return properties.check(properties.load(cfg["properties"]), problem.build(cfg, None).T, cfg["melt.water"])


def run_from(cfg, pset):
    """The engine's record of a run of cfg with the property set pset."""
    return python_engine.run_model(problem.build(cfg, pset))


def sensitivity():
    print("sensitivities vs central differences (default cooling run, 41 points, 60 steps)")
    keys = [key for key, _ in SENSITIVITY_CASES]
    cfg = load_config(SENSITIVITY_RUN, {"sensitivity.parameters": keys})
    pset = reference_set(cfg)
    res = run_from(cfg, pset)
    days = res.times / DAY
    fig, axes = plt.subplots(2, len(SENSITIVITY_CASES), figsize=(16, 6.5), sharex=True)
    for col, (key, eps) in enumerate(SENSITIVITY_CASES):
        plain = cfg.replace({"sensitivity.parameters": []})
        # Two plain runs, each building its own initial state from its config.
        plus = run_from(plain.replace({key: cfg[key] + eps}), pset)
        minus = run_from(plain.replace({key: cfg[key] - eps}), pset)
        fd = (plus.Xs - minus.Xs) / (2 * eps)
        fd_u = (plus.u[-1] - minus.u[-1]) / (2 * eps)
        fd_trace = (plus.trace[-1] - minus.trace[-1]) / (2 * eps)
        fd_rim = (plus.rim - minus.rim) / (2 * eps)
        rel = np.abs(res.dXs[col] - fd) / np.max(np.abs(fd))
        err_u = np.max(np.abs(res.du[col, -1] - fd_u)) / np.max(np.abs(fd_u))
        err_tr = np.max(np.max(np.abs(res.dtrace[col, -1] - fd_trace), axis=0) / np.max(np.abs(fd_trace), axis=0))
        err_rim = np.max(np.nanmax(np.abs(res.drim[col] - fd_rim), axis=0) / np.nanmax(np.abs(fd_rim), axis=0))
        unit = cfg.schema[key].unit
        print("  %-18s eps %.1e: d Xs_final = %.6g um per %s (differences %.6g); largest differences: front %.1e, "
              "main profile %.1e, trace profiles %.1e, zoning %.1e"
              % (key, eps, res.dXs[col, -1], unit, fd[-1], np.max(rel), err_u, err_tr, err_rim))
        ax = axes[0, col]
        ax.plot(days, res.dXs[col], lw=2, label="tangent")
        ax.plot(days, fd, "k--", lw=1, label="central difference")
        ax.set_title(key, fontsize="medium")
        ax.set_ylabel("d Xs / d %s (um per %s)" % (key.split(".")[-1], unit))
        ax.legend(fontsize="small")
        axe = axes[1, col]
        axe.semilogy(days[1:], np.maximum(rel[1:], 1e-16))
        axe.set_xlabel("time (days)")
        axe.set_ylabel("|tangent - difference| / max")
    save(fig, "sensitivity_vs_differences.png")


# ---------------------------------------------------------------------------
# budgets of the default run
# ---------------------------------------------------------------------------

def budgets():
    print("budgets of the default cooling run (kpl = 0): drift of crystal + melt at the end")
    cells = [20, 40, 80, 160]
    pset = reference_set(load_config())
    fig, ax = plt.subplots(figsize=(6, 4.2))
    for law in ("ends", "power"):
        main, trace = [], []
        for c in cells:
            steps = c * c // 4
            cfg = load_config(None, {"grid.n": c + 1, "grid.law": law, "time.steps": steps,
                                     "sensitivity.parameters": [], "output.save_every": steps})
            m, t = results.budgets(run_from(cfg, pset))
            main.append(abs(m[-1] / m[0] - 1))
            trace.append(np.max(abs(t[-1] / t[0] - 1)))
        report(law + " main", cells, main)
        report(law + " trace (worst species)", cells, trace)
        ax.loglog(cells, main, "o-", label="main, %s grid" % law)
        ax.loglog(cells, trace, "s--", label="trace (worst), %s grid" % law)
    convergence_axes(ax, cells, {2: (2.0, ":")}, "cells (n - 1), steps = cells$^2$/4",
                     "relative drift of the content", "Budgets of the default run")
    save(fig, "budgets.png")


# ---------------------------------------------------------------------------
# (d) resorption: grow, dissolve, regrow
# ---------------------------------------------------------------------------

RESORPTION_PATH = [[0, 1100], [2, 1100], [3, 1150], [8, 1050]]
RESORPTION_RESOLUTIONS = ((51, 188), (101, 750), (201, 3000))


def resorption():
    print("resorption: hold, heat by 50 K, cool (no other phases): drift of crystal + melt over the run")
    base = {"path.points": RESORPTION_PATH, "geometry.cell_loss": 0.0, "sensitivity.parameters": []}
    cfg = load_config(None, base)
    pset = reference_set(cfg)
    runs = [run_from(cfg.replace({"grid.n": n, "time.steps": steps}), pset) for n, steps in RESORPTION_RESOLUTIONS]
    names = list(runs[0].model.species)
    drifts = []
    for res in runs:
        main, trace = results.budgets(res)
        drifts.append(np.concatenate([[np.max(abs(main / main[0] - 1))], np.max(abs(trace / trace[0] - 1), axis=0)]))
    drifts = np.array(drifts)
    cells = [n - 1 for n, _ in RESORPTION_RESOLUTIONS]
    K = pset.Kdd(1100.0)
    for j, name in enumerate(["main"] + names):
        report("%s%s" % (name, "" if j == 0 else " (K(1100 K) = %.3g)" % K[j - 1]), cells, drifts[:, j])
    res = runs[-1]
    zones = results.crystal_zoning(res)
    print("  default resolution: radius %.2f um at the end of the hold, %.2f at the deepest point of the retreat, "
          "%.2f at the end; resorption surface at %s um" % (res.Xs[res.times <= 2 * DAY][-1], zones.surfaces[0],
                                                           res.Xs[-1], ", ".join("%.2f" % r for r in zones.surfaces)))
    fig, (a1, a2, a3) = plt.subplots(1, 3, figsize=(15, 4.3))
    a1.plot(res.times / DAY, res.Xs)
    a1.set_xlabel("time (days)")
    a1.set_ylabel("crystal radius Xs (um)")
    a1.set_title("Grow, dissolve, regrow")
    aT = a1.twinx()
    aT.plot(res.times / DAY, res.T, "k:", lw=1)
    aT.set_ylabel("temperature (K)")
    edges = np.concatenate([[0.0], zones.outer])
    for k, name in enumerate(names):
        a2.semilogy(np.repeat(edges, 2)[1:-1], np.repeat(zones.composition[:, k], 2), label=name)
    for r in zones.surfaces:
        a2.axvline(r, color="0.4", ls=":", lw=1, label="resorption surface")
    a2.set_xlabel("radius in the crystal (um)")
    a2.set_ylabel("composition (relative to the initial melt)")
    a2.set_title("The final crystal's zoning")
    a2.legend(fontsize="small", ncol=2)
    for j, name in enumerate(["main"] + names):
        a3.loglog(cells, drifts[:, j], "o-" if j == 0 else "s--", label=name)
    convergence_axes(a3, cells, {1: (5e-3, "-."), 2: (0.5, ":")}, "cells (n - 1), steps = 0.075 cells$^2$",
                     "largest relative drift of the content", "Content of crystal + melt")
    save(fig, "resorption.png")


# ---------------------------------------------------------------------------
# the tutorial's crystal and its "measured" profile
# ---------------------------------------------------------------------------

TUTORIAL = ROOT / "docs" / "examples" / "mycrystal.toml"
MEASURED = ROOT / "docs" / "examples" / "measured_profile.csv"


def zoning_ppm(ds, name):
    """(radius, composition) of what grew, without the seed."""
    return ds.front_radius.values[1:], ds.rim.sel(species=name).values[1:]


def tutorial():
    """The tutorial's run, the synthetic measured profile made from it (3 %
    log-normal noise, fixed seed, at spots every 2.5 um), and the comparison."""
    import movifront_model

    print("tutorial: docs/examples/mycrystal.toml against docs/examples/measured_profile.csv")
    ds = movifront_model.run(str(TUTORIAL))
    warmer = movifront_model.run(load_config(str(TUTORIAL), {"path.offset": 10.0, "sensitivity.parameters": []}))
    rng = np.random.default_rng(12)
    spots = np.arange(2.5, float(ds.front_radius[-1]), 2.5)
    rows = [spots]
    for name in ds.species.values:
        r, c = zoning_ppm(ds, name)
        rows.append(np.interp(spots, r, c) * np.exp(0.03 * rng.standard_normal(len(spots))))
    header = "distance_um," + ",".join("%s_ppm" % n for n in ds.species.values)
    np.savetxt(MEASURED, np.column_stack(rows), delimiter=",", header=header, comments="", fmt="%.4g")
    print("wrote", MEASURED.relative_to(ROOT))

    measured = np.genfromtxt(MEASURED, delimiter=",", names=True)
    fig, axes = plt.subplots(1, len(ds.species), figsize=(11, 4.2))
    for ax, name in zip(axes, ds.species.values):
        for run_ds, label, style in ((ds, "model, path as given", "-"), (warmer, "model, path 10 K warmer", "--")):
            r, c = zoning_ppm(run_ds, name)
            at = np.interp(measured["distance_um"], r, c)
            misfit = np.sqrt(np.mean(np.log(measured[name + "_ppm"] / at) ** 2))
            print("  %s, %s: rms log misfit %.3f" % (name, label, misfit))
            ax.plot(r, c, style, label="%s (misfit %.3f)" % (label, misfit))
        ax.plot(measured["distance_um"], measured[name + "_ppm"], "ko", ms=4, label="measured (synthetic)")
        ax.set_xlabel("distance from the crystal's centre (um)")
        ax.set_ylabel("%s in the crystal (ppm)" % name)
        ax.set_title("%s zoning" % name)
        ax.legend(fontsize="small")
    save(fig, "tutorial_zoning.png")


FIGURES_BY_NAME = {"growth": growth, "steady": steady, "sensitivity": sensitivity, "budgets": budgets,
                   "resorption": resorption, "tutorial": tutorial}


def main(argv):
    names = argv or list(FIGURES_BY_NAME)
    unknown = [n for n in names if n not in FIGURES_BY_NAME]
    if unknown:
        print("error: unknown figure %s (choose from %s)" % (", ".join(unknown), ", ".join(FIGURES_BY_NAME)),
              file=sys.stderr)
        return 2
    for name in names:
        FIGURES_BY_NAME[name]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
