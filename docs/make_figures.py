"""Regenerate the validation figures of docs/validation.md into docs/figures/.

    .venv/bin/python docs/make_figures.py            # all figures, about a minute
    .venv/bin/python docs/make_figures.py growth     # only the named ones

Each case prints the errors it measured; docs/validation.md quotes them.
"""
import math
import pathlib
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIGURES = ROOT / "docs" / "figures"
EXAMPLES = ROOT / "examples"
if str(EXAMPLES) not in sys.path:
    sys.path.append(str(EXAMPLES))

import model  # noqa: E402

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


def orders(errors):
    return [math.log2(a / b) for a, b in zip(errors, errors[1:])]


def report(title, sizes, errors):
    print("  %s: %s" % (title, ", ".join("%d: %.3e" % (s, e) for s, e in zip(sizes, errors))))
    print("    observed orders %s" % ", ".join("%.2f" % o for o in orders(errors)))


# ---------------------------------------------------------------------------
# (a) a sphere growing from a supersaturated melt
# ---------------------------------------------------------------------------

def growth():
    print("similarity growth: front against lambda sqrt(D t), t = 1 .. 4, D = 1")
    fig, (ax, axe) = plt.subplots(1, 2, figsize=(11, 4.2))
    for k in CASES_K:
        computed, exact, res = model.growth_benchmark(k)
        lam = model.growth_constant(k)
        t = np.linspace(res.t[0], res.t[-1], 200)
        line, = ax.plot(res.t, res.Xs, lw=2, label="k = %g (lambda = %.4f)" % (k, lam))
        ax.plot(t, lam * np.sqrt(t), "k--", lw=0.8)
        axe.plot(res.t[1:], (res.Xs[1:] - lam * np.sqrt(res.t[1:])) / (lam * np.sqrt(res.t[1:])),
                 color=line.get_color(), label="k = %g" % k)
        print("  k = %g: lambda = %.6f, final front %.6f vs %.6f, relative error %.2e, Newton iterations "
              "mean %.2f max %d" % (k, lam, computed, exact, (computed - exact) / exact,
                                    res.iterations.mean(), res.iterations.max()))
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
    for law in model.GRID_LAWS:
        errors = []
        for c in cells:
            computed, exact, _ = model.growth_benchmark(0.5, n=c + 1, steps=max(16, c * c // 16), law=law)
            errors.append(abs(computed - exact) / exact)
        report(law, cells, errors)
        ax.loglog(cells, errors, "o-", label=law)
    c = np.array(cells, dtype=float)
    ax.loglog(c, 3.0 * c ** -1.0, "k:", lw=0.8, label="slope 1")
    ax.loglog(c, 6.0 * c ** -2.0, "k--", lw=0.8, label="slope 2")
    cell_ticks(ax, cells)
    ax.set_xlabel("cells (n - 1)")
    ax.set_ylabel("relative front error at t = 4")
    ax.set_title("Space: steps = cells$^2$/16")
    ax.legend()

    # Error against the step count on a fine grid: backward Euler, first order.
    print("  error vs steps, 801 points (ends grid), k = 0.5")
    steps = [10, 20, 40, 80, 160, 320]
    errors = []
    for s in steps:
        computed, exact, _ = model.growth_benchmark(0.5, n=801, steps=s)
        errors.append(abs(computed - exact) / exact)
    report("steps", steps, errors)
    s = np.array(steps, dtype=float)
    axt.loglog(steps, errors, "o-", label="ends grid, 801 points")
    axt.loglog(s, errors[0] * steps[0] / s, "k:", lw=0.8, label="slope 1")
    cell_ticks(axt, steps)
    axt.set_xlabel("time steps")
    axt.set_ylabel("relative front error at t = 4")
    axt.set_title("Time: uniform steps")
    axt.legend()
    save(fig, "growth_convergence.png")


# ---------------------------------------------------------------------------
# (b) hollow sphere at rest, and a closed cell
# ---------------------------------------------------------------------------

def steady_profile(xi, Xs, R, Cm, Cout, Dj, rng):
    """One very long step with both boundaries at rest, the wall held at Cout."""
    import movifront

    ujm = rng.uniform(0.0, 2.0, len(xi))
    u = ujm.copy()
    u[1] = Cm
    gamma = {"Cm": Cm, "Dj": Dj, "dXdt": 0.0}
    constants = {"Czirc": Cm + 3.0, "kpl": 0.2}
    _, _, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R, Xs, xi, 1e14, constants)
    lower, diag, sm = np.array(lower), np.array(diag), np.array(sm)
    lower[-1], diag[-1], sm[-1] = 0.0, 1.0, Cout
    return model.solve_tridiagonal(lower, diag, np.asarray(upper), sm)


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
    k, D, Czirc = 0.5, 1.0, 1.0
    lam = model.growth_constant(k)
    Xs0, R = lam, lam + 3.0
    cells = [16, 32, 64, 128, 256]
    for law in ("ends", "power", "uniform"):
        defects = []
        for c in cells:
            xi = model.make_grid(c + 1, law)
            u0 = model.similarity_profile(Xs0 + xi * (R - Xs0), 1.0, D, 0.5 * k, 0.0, lam)
            u0[0] = 0.0
            res = model.run(model.ConstantScenario(Cm=0.0, Dj=D, Czirc=Czirc), xi,
                            model.make_times(1.0, 4.0, max(16, c * c // 16)), model.State(u=u0, R=R, Xs=Xs0),
                            save_every=10 ** 9)
            mass, _ = model.budgets(res, Czirc)
            defects.append(abs(mass[-1] - mass[0]) / mass[0])
        report(law, cells, defects)
        axm.loglog(cells, defects, "o-", label=law)
    c = np.array(cells, dtype=float)
    axm.loglog(c, 0.3 * c ** -2.0, "k--", lw=0.8, label="slope 2")
    axm.loglog(c, 0.05 * c ** -1.0, "k:", lw=0.8, label="slope 1")
    cell_ticks(axm, cells)
    axm.set_xlabel("cells (n - 1)")
    axm.set_ylabel("relative mass defect at t = 4")
    axm.set_title("Closed cell: budget of crystal + melt")
    axm.legend()
    save(fig, "steady_and_closed_cell.png")


# ---------------------------------------------------------------------------
# (c) forward sensitivities against central differences
# ---------------------------------------------------------------------------

SENSITIVITY_CASES = [
    # (driver parameter, what it is, difference step)
    ("T", "temperature offset of the path (K)", 1e-2),
    ("Dmain", "factor on the main diffusivity", 3e-4),
    ("Csat", "factor on the saturation Cm", 1e-3),
    ("shrink", "factor on the other phases' volume", 3e-4),
]


def sensitivity():
    print("sensitivities vs central differences (default cooling run, 41 points, 60 steps)")
    scenario = model.CoolingScenario()
    xi = model.make_grid(41)
    times = model.make_times(0.0, scenario.path.end, 60, 2.0)
    ntr = len(model.movifront.mp.Kdd(scenario.temperature(0.0)))
    state = scenario.initial_state(xi, ntr)
    days = times / model.DAY
    fig, axes = plt.subplots(2, len(SENSITIVITY_CASES), figsize=(16, 6.5), sharex=True)
    for col, (p, label, eps) in enumerate(SENSITIVITY_CASES):
        res = model.run(scenario, xi, times, state, parameter=p, tol=1e-13)
        plus = model.run(scenario.perturbed(p, eps), xi, times, state, tol=1e-13)
        minus = model.run(scenario.perturbed(p, -eps), xi, times, state, tol=1e-13)
        fd = (plus.Xs - minus.Xs) / (2 * eps)
        fd_trace = (plus.trace[-1] - minus.trace[-1]) / (2 * eps)
        fd_u = (plus.u[-1] - minus.u[-1]) / (2 * eps)
        scale = np.max(np.abs(fd))
        rel = np.abs(res.dXs - fd) / scale
        err_u = np.max(np.abs(res.du[-1] - fd_u)) / np.max(np.abs(fd_u))
        err_tr = np.max(np.abs(res.dtrace[-1] - fd_trace) / np.max(np.abs(fd_trace), axis=0))
        print("  %-7s d Xs_final = %.6g (differences %.6g): front %.1e, main profile %.1e, trace %.1e"
              % (p, res.dXs[-1], fd[-1], np.max(rel), err_u, err_tr))
        ax = axes[0, col]
        ax.plot(days, res.dXs, lw=2, label="tangent")
        ax.plot(days, fd, "k--", lw=1, label="central difference")
        ax.set_title(label, fontsize="medium")
        ax.set_ylabel("d Xs / d p (um per unit)")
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
    scenario = model.CoolingScenario()
    ntr = len(model.movifront.mp.Kdd(scenario.temperature(0.0)))
    cells = [20, 40, 80, 160]
    fig, ax = plt.subplots(figsize=(6, 4.2))
    for law in ("ends", "power"):
        main, trace = [], []
        for c in cells:
            steps = c * c // 4
            xi = model.make_grid(c + 1, law)
            res = model.run(scenario, xi, model.make_times(0.0, scenario.path.end, steps, 2.0),
                            scenario.initial_state(xi, ntr), save_every=steps)
            m, t = model.budgets(res, scenario.main.Czirc)
            main.append(abs(m[-1] / m[0] - 1))
            trace.append(np.max(abs(t[-1] / t[0] - 1)))
        report(law + " main", cells, main)
        report(law + " trace (worst species)", cells, trace)
        ax.loglog(cells, main, "o-", label="main, %s grid" % law)
        ax.loglog(cells, trace, "s--", label="trace (worst), %s grid" % law)
    c = np.array(cells, dtype=float)
    ax.loglog(c, 2.0 * c ** -2.0, "k:", lw=0.8, label="slope 2")
    cell_ticks(ax, cells)
    ax.set_xlabel("cells (n - 1), steps = cells$^2$/4")
    ax.set_ylabel("relative drift of the content")
    ax.set_title("Budgets of the default run")
    ax.legend(fontsize="small")
    save(fig, "budgets.png")


FIGURES_BY_NAME = {"growth": growth, "steady": steady, "sensitivity": sensitivity, "budgets": budgets}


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
