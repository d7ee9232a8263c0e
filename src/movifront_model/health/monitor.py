"""Health of a run: cheap checks after every step, so that a run that has
turned into nonsense stops (or warns) instead of finishing with exit 0.

Every figure is a pure function of the step's arrays (grid, radii, boundary
velocities, profiles, the trace species' diffusivities and partition
coefficients at the step's temperature), O(n) or O(n * ntr), so any engine
can compute the same numbers.

The checks, with their default action (config section [health]):

finite         error  every value of the step finite.
negative       error  no concentration below -negative_tol times the largest
                      value of its species.
boundary_rows  error  the trace step keeps every value positive where its end
                      rows feed the shell. The front row reads
                      u0 (1 - s) = u1 with s = (1 - K) V dr0 / D (s > 0: a
                      dissolving crystal richer than the melt, or a growing
                      one poorer), the outer row u_last (1 - q) = u_prev with
                      q = -W dr_last / D. The step's matrix is an M-matrix
                      exactly while the pivots of its elimination are
                      positive; the figure (_pivot_chain) reaches 1, or inf,
                      where one is not. Long steps make it fail well before
                      s = 1; the remedy is given in grid points or in step
                      length.
peclet         error  the interior rows stay monotone for every trace species.
                      Written over the cell faces, the rows' neighbour
                      coefficients are r D / dr -/+ (r w + D) / 2 (w the grid
                      velocity at the face), both positive exactly while the
                      cell Peclet number |w + D / r| dr / D stays below 2;
                      beyond it the scheme is no longer monotone and an
                      odd-even oscillation grows wherever the profile bends.
budget         warn   relative drift of the content (crystal + melt, less
                      what left through the outer boundary) of the main and
                      of every trace species since the start. A drift
                      above health.budget_stop (100 %), or a content that is
                      no number, stops the run even where it only warns.

Actions: "error" stops the run (HealthCheckFailed, exit 3, results up to the
last healthy step kept), "warn" records the first occurrence in the summary
and the Dataset, "off" skips the check.
"""
import math
from dataclasses import dataclass, field

import numpy as np

from ..config import DAY, SCHEMA
from ..errors import HealthCheckFailed
from ..engine.seam import Figures
from ..problem.grid import shell_weights
from ..problem.laws import DSCALE
from .figures import boundary_figures, boundary_rows, column_extremes, peclet, species_bounds, worst_negative

_MIN, _MAX = np.minimum.reduce, np.maximum.reduce


CHECKS = ("finite", "negative", "boundary_rows", "peclet", "budget")


def _default(name):
    return SCHEMA["health." + name].default


DEFAULT_ACTIONS = {name: _default(name) for name in CHECKS}


@dataclass(frozen=True)
class HealthSettings:
    """What the checks do and their bounds (the [health] config section)."""

    actions: dict = field(default_factory=lambda: dict(DEFAULT_ACTIONS))
    negative_tol: float = _default("negative_tol")
    boundary_rows_max: float = _default("boundary_rows_max")
    peclet_max: float = _default("peclet_max")
    budget_max: float = _default("budget_max")
    budget_stop: float = _default("budget_stop")
    min_radius: float = _default("min_radius")
    cell_loss: float = 0.0      # geometry.cell_loss, which the budget's remedy names when it is near 1

    @classmethod
    def from_config(cls, cfg):
        """From a Config (or any mapping of dotted keys) with a [health] section."""
        actions = {name: cfg["health." + name] for name in CHECKS}
        return cls(actions=actions, negative_tol=float(cfg["health.negative_tol"]),
                   boundary_rows_max=float(cfg["health.boundary_rows_max"]),
                   peclet_max=float(cfg["health.peclet_max"]), budget_max=float(cfg["health.budget_max"]),
                   budget_stop=float(cfg["health.budget_stop"]), min_radius=float(cfg["health.min_radius"]),
                   cell_loss=float(cfg["geometry.cell_loss"]))


@dataclass
class Finding:
    """One failed check at one step."""

    check: str
    step: int
    time: float
    temperature: float
    value: float
    text: str
    # What the text offers to change, worked out on this step alone:
    # (config key, value) pairs (grid.n, time.dt), and the part of the text
    # that offers them (runner.remedies checks them on whole runs).
    remedies: tuple = ()
    remedy_text: str = ""

    def message(self):
        return "health check %s at step %d (t = %.6g d, T = %.6g K): %s" % (
            self.check, self.step, self.time / DAY, self.temperature, self.text)


def grid_exponent(law, power=2.0):
    """How the end cells' width falls with the number of cells (as (n-1)^-p)."""
    return {"ends": 2.0, "uniform": 1.0}.get(law, float(power))


def points_for(n, ratio, exponent=1.0):
    """Grid points that scale a cell width as (n-1)^-exponent down by ratio."""
    return 1 + int(math.ceil((n - 1) * ratio ** (1.0 / exponent)))


#: When a dissolving crystal counts as dissolved (dissolved_below). As the
#: crystal vanishes its front speeds up (diffusion-limited, |V| Xs is about
#: constant), faster than any fixed step or first cell can follow: once a
#: step takes more than about a seventh of the radius (measured over grids of
#: 101 to 801 points and 3,000 to 24,000 steps), the trace step's front rows
#: lose their sign. The run ends before, while what is left would go within
#: DISSOLVE_STEPS steps at the step's speed (about half as many, as it
#: speeds up), or is within DISSOLVE_CELLS widths of the first cell, where
#: the front faces' Peclet number grows as the cell width over the radius.
DISSOLVE_STEPS = 10.0
DISSOLVE_CELLS = 2.0


def dissolved_below(Xs, R, V, dt, dxi_front, min_radius):
    """The radius (um) the crystal counts as dissolved at after a step that
    ends at Xs, R with front velocity V over dt: below min_radius, and while
    it dissolves (V < 0) at or below the largest of min_radius, DISSOLVE_STEPS
    times the step's retreat and DISSOLVE_CELLS first cells ((R - Xs)
    dxi_front). The C++ loop (src/engine/health.cpp) forms the same doubles."""
    if not V < 0.0:
        return min_radius
    return max(min_radius, DISSOLVE_STEPS * (-V * dt), DISSOLVE_CELLS * ((R - Xs) * dxi_front))


#: The budget check's remedy for a drift the discretisation explains (the
#: runner works out and checks how much: runner.remedies).
REFINE = "raise time.steps or grid.n"

#: The largest grid.n a config takes: a remedy beyond it is out of reach.
MAX_POINTS = SCHEMA["grid.n"].hi
#: Most grid points a remedy forms its figure on, over all the grids it
#: tries: a larger remedy is an estimate from the cell widths, unchecked.
CHECK_POINTS = 200_000


@dataclass(frozen=True)
class Remedy:
    """A grid.n that brings a figure below its bound: `points` (a float when
    it is beyond MAX_POINTS: out of reach, nothing was made for it) and
    whether the figure was formed on that grid and found below (`checked`)
    or the points are scaled from the cell widths only."""

    points: float
    checked: bool

    @property
    def reachable(self):
        return self.points <= MAX_POINTS

    def text(self, bound):
        """The remedy in words, for a reachable one."""
        if self.checked:
            return "grid.n >= %d keeps it below %g here" % (self.points, bound)
        return "grid.n of about %d would keep it below %g here" % (self.points, bound)


def remedy_points(n, value, bound, exponent, figure=None, grid=None):
    """The Remedy (grid.n) that brings a figure proportional to a cell
    width below bound; its cost is bounded whatever the figure.

    The estimate scales the width; when the grid law (grid(n) -> xi) and the
    figure on a grid (figure(xi)) are given, it is checked and raised by 5 %
    steps until the figure is below the bound (None when 40 such steps do
    not get there: a finer grid is no remedy then). Nothing is made for a
    remedy beyond MAX_POINTS (returned unchecked, out of reach), and the
    checks stop, leaving the estimate unchecked, once the grids they formed
    would exceed CHECK_POINTS points in all.
    """
    ratio = value / bound if math.isfinite(value) else 4.0
    with np.errstate(over="ignore"):
        estimate = 1.0 + (n - 1) * float(np.float64(ratio) ** (1.0 / exponent))
    if not estimate <= MAX_POINTS:
        return Remedy(estimate, False)
    m = points_for(n, ratio, exponent)
    if grid is None or figure is None:
        return Remedy(m, False)
    formed = 0
    for _ in range(40):
        if m > MAX_POINTS:
            return Remedy(float(m), False)
        formed += m
        if formed > CHECK_POINTS:
            return Remedy(m, False)
        if figure(grid(m)) < bound:
            return Remedy(m, True)
        m = int(math.ceil(1.05 * m))
    return None


def _plain(text):
    """A number's %g text with a plain exponent (2.5e9, not 2.5e+09)."""
    if "e" not in text:
        return text
    mantissa, exponent = text.split("e")
    return "%se%d" % (mantissa, int(exponent))


class Monitor:
    """Runs the checks after every step and keeps the run's health figures.

    Every step takes the cheap path: reductions for finite and negative
    values (for the trace species only at full checks while both geometric
    checks stop the run: they then guarantee them), O(1) upper bounds of the boundary rows' pivot figure
    and of the Peclet number from the step's scalars and the species'
    bounds (the exact O(n) figures only when a bound reaches its limit). A
    full check (`full=True`, about 20 a run: RunHooks) also computes the
    exact Peclet figure and the content budget, whose drift grows slowly
    over many steps.

    `check_step` raises HealthCheckFailed (without a dataset: the caller
    attaches the partial results) on the first error; warnings are kept, the
    first of each check, in `warnings`.
    """

    def __init__(self, settings, species, xi, *, grid=None, end_exponent=2.0, Czirc=1.0, kpl=0.0):
        """grid(n) -> xi, the run's grid law, checks the remedies it offers;
        end_exponent is how its end cells shrink with n (grid_exponent)."""
        self.settings = settings
        self.species = tuple(species)
        self.grid = grid
        self.end_exponent = float(end_exponent)
        self.Czirc = float(Czirc)
        self.kpl = float(kpl)
        self.xi = np.asarray(xi, dtype=float)
        self._dxi_max = float(np.max(np.diff(self.xi)))
        self._dxi_front = float(self.xi[1] - self.xi[0])
        self._dxi_outer = float(self.xi[-1] - self.xi[-2])
        # The first interior row at each end: its two faces (inward, outward)
        # and the spacings across them.
        x = self.xi.tolist()
        self._front_row = (0.5 * x[0] + 0.5 * x[1], 0.5 * x[1] + 0.5 * x[2], x[1] - x[0], x[2] - x[1])
        self._outer_row = (0.5 * x[-2] + 0.5 * x[-1], 0.5 * x[-3] + 0.5 * x[-2], x[-1] - x[-2], x[-2] - x[-3])
        self._active = {name: action != "off" for name, action in settings.actions.items()}
        # With both geometric checks stopping the run, every step that passes
        # them has an M-matrix: from finite non-negative values it makes
        # finite non-negative ones, so the trace profiles' own test can wait
        # for the full checks.
        self._implied = settings.actions["peclet"] == settings.actions["boundary_rows"] == "error"
        self.warnings = []
        self._warned = set()
        self.figures = {"peclet_max": 0.0, "peclet_species": "", "boundary_rows_max": 0.0,
                        "negative_min": 0.0, "budget_drift_max_main": 0.0, "budget_drift_max_trace": 0.0,
                        "newton_floor_steps": 0, "newton_stagnated_steps": 0}
        self._base = None
        self._lost = 0.0
        self._crystal = None
        self._Xs = None


    def _report(self, finding, stop=False):
        if stop or self.settings.actions[finding.check] == "error":
            error = HealthCheckFailed(finding.message(), cause=finding.check, finding=finding)
            raise error
        if finding.check not in self._warned:
            self._warned.add(finding.check)
            self.warnings.append(finding.message())

    def start(self, Xs, R, u, trace=None, seed=None):
        """The content at the start, the baseline of the budget drift
        (seed: the seed crystal's trace composition)."""
        self._Xs, self._lost = float(Xs), 0.0
        main, melt = self._contents(Xs, R, u, trace)
        self._crystal, self._rims, self._swept = None, [], []
        if trace is not None:
            seed = np.zeros(trace.shape[1]) if seed is None else np.asarray(seed, dtype=float)
            self._crystal = seed * (Xs ** 3 / 3.0)
            melt = melt + self._crystal
        self._base = (main, melt)

    def _contents(self, Xs, R, u, trace):
        """Main content of crystal + melt and the trace species' content of the melt."""
        w = shell_weights(Xs + self.xi * (R - Xs))
        main = self.Czirc * Xs ** 3 / 3.0 + float(w @ u)
        return main, (None if trace is None else w @ trace)

    def newton(self, floor_used, stagnated):
        """Counts the steps accepted on the round-off floor or at stagnation."""
        if floor_used:
            self.figures["newton_floor_steps"] += 1
        if stagnated:
            self.figures["newton_stagnated_steps"] += 1

    def check_step(self, k, t, T, Xs, R, V, W, dt, u, trace=None, D=None, K=None, full=False,
                   bounds=None, rim=None, tested=None):
        """All checks of step k (ending at time t, temperature T).

        Xs, R, V, W: the end-of-step geometry the trace step used; dt the
        step length; u the main profile; trace [node, species]; D, K the
        trace species' diffusivities (kernel units) and partition
        coefficients at T. bounds: species_bounds(D, K) when the caller has
        it at hand (a table over all steps is cheaper than one per step);
        rim: K * trace[0], when the caller has it; tested: the figures the
        caller tested the step on, when it has them (the native engine's
        loop: engine.seam.Figures, the very doubles this method forms): the
        bounds of the boundary rows' figure (dominance, worst) and of the
        Peclet number (peclet), and the exact boundary rows' figure (rows)
        where the bounds ask for it.
        """
        self._k, self._t, self._T = k, t, T
        has_trace = trace is not None and trace.shape[1] > 0
        on = self._active
        # The causes first (the trace rows' geometry, from the step's scalars),
        # then their consequences in the profiles.
        if has_trace and D is not None:
            if tested is None:
                tested = self.tested(Xs, R, V, W, dt, species_bounds(D, K) if bounds is None else bounds)
            if on["boundary_rows"]:
                if tested.dominance >= 1.0 or tested.worst >= self.settings.boundary_rows_max:
                    self._boundary_rows(Xs, R, V, W, dt, D, K, tested.rows)
                elif full:
                    self.figures["boundary_rows_max"] = max(self.figures["boundary_rows_max"], tested.worst)
            if on["peclet"] and (full or tested.peclet >= self.settings.peclet_max):
                self._peclet(Xs, R, V, W, D)
        # The main profile is finite whenever Newton converged (its updates
        # are tested); its sign, and both for the trace species, are checked here.
        umin = float(_MIN(u))
        tmin = tmax = 0.0
        if has_trace and (full or not self._implied or D is None):
            tmin, tmax = float(_MIN(trace, axis=None)), float(_MAX(trace, axis=None))
        if on["finite"] and not (tmax - tmin - umin + Xs + R < math.inf) and self._finite(u, trace, Xs, R):
            return
        if on["negative"] and (umin < 0.0 or tmin < 0.0):
            self._negative(umin, float(_MAX(u)), trace if has_trace else None)
        if on["budget"]:
            if has_trace:
                # The crystal's trace content grows by the rim K u0 over the swept
                # shell; summed at the full checks.
                self._rims.append(K * trace[0] if rim is None else rim)
                self._swept.append((Xs ** 3 - self._Xs ** 3) / 3.0)
            if self.kpl:
                # What the outer phases took with them: kpl u R^2 |W| per unit time.
                self._lost -= self.kpl * R * R * W * dt * float(u[-1])
            if full:
                self._budget(Xs, R, u, trace if has_trace else None)
        self._Xs = float(Xs)

    def tested(self, Xs, R, V, W, dt, bounds):
        """The O(1) figures check_step tests a step on (engine.seam.Figures:
        the bounds of the boundary rows' figure, of the Peclet number; NaN
        for a check that is off, and for the exact rows' figure, which
        _boundary_rows forms where they ask for it)."""
        cmin, cmax, dmin, _, emin, emax = bounds
        on, nan = self._active, math.nan
        dominance, worst = self._rows_estimate(Xs, R, V, W, dt, cmin, cmax, dmin, emin, emax) \
            if on["boundary_rows"] else (nan, nan)
        return Figures(dominance, worst, self._peclet_bound(Xs, R, V, W, dmin) if on["peclet"] else nan, nan)

    # The detailed checks, each run only when the cheap test asks for it.

    def _finding(self, check, value, text, stop=False, remedies=(), remedy_text=""):
        self._report(Finding(check, self._k, self._t, self._T, value, text, tuple(remedies), remedy_text), stop)

    def _finite(self, u, trace, Xs, R):
        """Reports the first non-finite part of the step; False when all is finite after all."""
        if not np.isfinite(u).all():
            what = "the main species"
        elif trace is not None and not np.isfinite(trace).all():
            what = "trace species %s" % self.species[int(np.argmin(np.isfinite(trace).all(axis=0)))]
        elif not (math.isfinite(Xs) and math.isfinite(R)):
            what = "the front or cell radius"
        else:
            return False
        self._finding("finite", math.nan, "%s has non-finite values; an earlier check (or one turned off) "
                      "shows why" % what)
        return True

    def _negative(self, umin, umax, trace):
        rel, name = umin / max(abs(umax), np.finfo(float).tiny), "main species"
        if trace is not None:
            trel, j = worst_negative(*column_extremes(trace))
            if trel < rel:
                rel, name = trel, self.species[j]
        self.figures["negative_min"] = min(self.figures["negative_min"], rel)
        tol = self.settings.negative_tol
        if rel < -tol:
            self._finding("negative", rel, "%s falls to %.3g times its largest value (tolerance -%g)"
                          % (name, rel, tol))

    def _rows_estimate(self, Xs, R, V, W, dt, cmin, cmax, dmin, emin, emax):
        """Upper bounds, over the species and both ends, of what the end row
        feeds into the first interior row, f = in s / (1 - s), relative to
        that row's cell factor M (dominance) and to M + out (phi of that row).
        With dominance below 1 the row stays diagonally dominant after the
        end row is eliminated, every later pivot is positive and the pivot
        figure (boundary_rows) is that row's phi, at most the second bound.
        O(1), from the step's scalars and the species' bounds
        (s in = dr0 V (1 - K) dt (r / dxi + h |r w| / 2D) at the front, so D
        cancels in its first term)."""
        h, hdt = R - Xs, 0.5 * dt
        WV = W - V
        worst = dominance = 0.0
        for front in (True, False):
            if front:
                if V > 0.0:
                    e, c = emax, cmax
                elif V < 0.0:
                    e, c = emin, cmin
                else:
                    continue
                lead = V * (h * self._dxi_front)
                m_in, m_out, sp_in, sp_out = self._front_row
            else:
                if not W < 0.0:
                    continue
                e, c = 1.0, 1.0 / dmin
                lead = -W * (h * self._dxi_outer)
                m_in, m_out, sp_in, sp_out = self._outer_row
            fig = lead * c
            if fig <= 0.0:
                continue
            if fig >= 1.0:
                return math.inf, math.inf
            r_in, r_out = Xs + h * m_in, Xs + h * m_out
            fed = lead * hdt * (2.0 * r_in / sp_in * e + h * abs(r_in * (V + m_in * WV)) * c) / (1.0 - fig)
            M = 0.5 * h * abs(r_out * r_out - r_in * r_in)
            out = hdt * (2.0 * r_out * dmin / sp_out - h * abs(r_out * (V + m_out * WV)))
            if fed > dominance * M:
                dominance = fed / M
            phi = fed / (M + out) if out > 0.0 else fed / M
            if phi > worst:
                worst = phi
        return dominance, worst

    def _peclet_bound(self, Xs, R, V, W, dmin):
        """An O(1) upper bound of the cell Peclet number |w + D/r| dr / D over
        the faces and species: |w| <= max(|V|, |W|), dr <= h dxi_max, and
        dr / r <= dr / Xs, which is also at most 2 (r >= dr / 2 at every face)."""
        h = R - Xs
        a = max(abs(V), abs(W)) * h * self._dxi_max / dmin
        b = min(2.0, h * self._dxi_max / Xs)
        return a + b

    def _boundary_rows(self, Xs, R, V, W, dt, D, K, value=None):
        """The exact figure (value: the caller's, None or NaN where it has none)
        into the run's largest, and a finding where it reaches the bound."""
        bound = self.settings.boundary_rows_max
        if value is None or not value < bound:
            value, j, row = boundary_rows(self.xi, Xs, R, V, W, dt, D, K)
        self.figures["boundary_rows_max"] = max(self.figures["boundary_rows_max"], value)
        if value >= bound:
            s, q = boundary_figures(self.xi, Xs, R, V, W, D, K)
            what = ("the crystal face exchanges %s faster than the first cells carry it ((1 - K) V dr / D = %.3g)"
                    % (self.species[j], s[j]) if row == "front" else
                    "the cell wall sweeps up %s faster than the last cells carry it (-W dr / D = %.3g)"
                    % (self.species[j], q[j]))

            def figure(xi=self.xi, step=dt):
                return boundary_rows(xi, Xs, R, V, W, step, D, K)[0]

            grid = remedy_points(len(self.xi), value, bound, self.end_exponent, grid=self.grid, figure=figure)
            lo, hi = 0.0, dt
            for _ in range(40):
                mid = 0.5 * (lo + hi)
                lo, hi = (mid, hi) if figure(step=mid) < bound else (lo, mid)
            steps = ["steps of at most %.3g s (now %.3g s)" % (lo, dt)] if lo > 0.0 else []
            offered = ([("grid.n", int(grid.points))] if grid is not None and grid.reachable else []) + \
                ([("time.dt", float("%.3g" % lo))] if steps else [])
            if grid is not None and grid.reachable:
                remedy = (" or ".join(["grid.n %s %d" % (">=" if grid.checked else "of about", grid.points)] + steps)
                          + " keeps it below %g here" % bound)
            elif grid is not None:
                remedy = ((steps[0] + " keeps it below %g here; " % bound) if steps else
                          "shorter steps do not help here, and ") + "a finer grid is out of reach: " + \
                    self._out_of_reach(grid, j, D, "boundary_rows_max", bound)
            elif steps:
                remedy = steps[0] + " keeps it below %g here" % bound
            else:
                remedy = "neither a finer grid nor shorter steps help here"
            self._finding("boundary_rows", value, "pivot figure of the %s rows is %.3g for %s (bound %g; at 1 "
                          "the step turns values negative): %s; %s" % (
                              row, value, self.species[j], bound, what, remedy),
                          remedies=offered, remedy_text=remedy)

    def _peclet(self, Xs, R, V, W, D):
        bound = self.settings.peclet_max
        value, j, face = peclet(self.xi, Xs, R, V, W, D)
        if value > self.figures["peclet_max"]:
            self.figures["peclet_max"], self.figures["peclet_species"] = value, self.species[j]
        if value >= bound:
            r = Xs + (R - Xs) * (0.5 * self.xi[face] + 0.5 * self.xi[face + 1])
            grid = remedy_points(len(self.xi), value, bound, 1.0, grid=self.grid,
                                 figure=lambda xi: peclet(xi, Xs, R, V, W, D)[0])
            grid = grid or remedy_points(len(self.xi), value, bound, 1.0)
            remedy = grid.text(bound) if grid.reachable else self._out_of_reach(grid, j, D, "peclet_max", bound)
            self._finding("peclet", value, "cell Peclet number of %s is %.3g at r = %.4g um (bound %g): the "
                          "trace step is no longer monotone; %s" % (self.species[j], value, r, bound, remedy),
                          remedies=[("grid.n", int(grid.points))] if grid.reachable else (), remedy_text=remedy)

    def _out_of_reach(self, grid, j, D, setting, bound):
        """Why a grid remedy is out of reach, in plain words: the bound
        itself, or species j's diffusivity D[j] (kernel units) far below
        the others' or too small for the step's geometry."""
        points = _plain("%.2g" % grid.points) if math.isfinite(grid.points) else "infinitely many"
        need = "grid.n of about %s, beyond the %d a run takes" % (points, MAX_POINTS)
        if bound < SCHEMA["health." + setting].default * 1e-3:
            return "it would need %s: the bound health.%s = %g is out of reach of any grid" % (need, setting, bound)
        d = float(D[j]) * DSCALE
        others = np.delete(np.asarray(D, dtype=float), j) * DSCALE
        if others.size and d < 1e-3 * float(others.min()):
            return ("this species needs %s: its diffusivity %.3g m^2/s is far below the others (%.3g m^2/s and "
                    "up)" % (need, d, float(others.min())))
        return ("this species needs %s: its diffusivity %.3g m^2/s is too small for the speed of the front and the "
                "cell wall here" % (need, d))

    def _budget(self, Xs, R, u, trace):
        main, melt = self._contents(Xs, R, u, trace)
        main += self._lost
        if self._rims:
            self._crystal = self._crystal + np.asarray(self._swept) @ np.asarray(self._rims)
            self._rims, self._swept = [], []
        drift, name = abs(main / self._base[0] - 1.0), "the main species"
        self.figures["budget_drift_max_main"] = max(self.figures["budget_drift_max_main"], drift)
        if trace is not None:
            tr = np.abs((self._crystal + melt) / self._base[1] - 1.0)
            j = int(np.argmax(tr))
            self.figures["budget_drift_max_trace"] = max(self.figures["budget_drift_max_trace"], float(tr[j]))
            if not tr[j] <= drift:          # a NaN content is the worst
                drift, name = float(tr[j]), self.species[j]
        st = self.settings
        if not drift <= st.budget_max:      # a NaN content fails too
            stop = not drift <= st.budget_stop
            if not math.isfinite(drift):
                why = "it is no number: the run's values overflowed"
            elif stop and st.cell_loss >= 0.9:
                why = ("no discretisation error: geometry.cell_loss = %g leaves almost no melt at the lowest "
                       "temperature, a shell no grid resolves; lower geometry.cell_loss" % st.cell_loss)
            elif stop:
                why = ("too large for a discretisation error: check the inputs (the laws' units, the path), "
                       "then raise time.steps or grid.n")
            else:
                why = "discretisation error, first order in the step length and second in the cell width; " + REFINE
            bound = st.budget_stop if stop else st.budget_max
            self._finding("budget", drift, "content of %s (crystal + melt) drifted by %.3g of its start (bound "
                          "%g): %s" % (name, drift, bound, why), stop,
                          remedy_text=REFINE if why.endswith("; " + REFINE) and not stop else "")

    # The cheap path of check_step run by an engine itself (the native one,
    # in C++, with the exact boundary rows' figure): what it reads besides
    # the step, and the running figures of the steps it checked, all of
    # which passed.

    def cheap_path(self):
        """Which checks run, their bounds and the grid's spacings, as the cheap
        path of check_step reads them (numbers, and 4-tuples for the rows),
        under the names of the native loop's plan (engine.seam.PLAN)."""
        on, st = self._active, self.settings
        return dict(boundary_rows=on["boundary_rows"], peclet=on["peclet"], finite=on["finite"],
                    negative=on["negative"], budget=on["budget"], implied=self._implied,
                    boundary_rows_max=st.boundary_rows_max, peclet_max=st.peclet_max, kpl=self.kpl,
                    xi=self.xi, dxi_max=self._dxi_max, dxi_front=self._dxi_front, dxi_outer=self._dxi_outer,
                    front_row=self._front_row, outer_row=self._outer_row)

    def running(self):
        """The figures a step that passes the cheap path (with the exact
        boundary rows' figure where its bounds ask for it) changes, by the
        names the native loop keeps them under (engine.seam.STATE): content
        lost through the outer boundary, front radius, Newton steps accepted
        on the floor, at stagnation, the largest boundary rows' figure."""
        f = self.figures
        return dict(lost=self._lost, front=self._Xs, floor_steps=f["newton_floor_steps"],
                    stagnated_steps=f["newton_stagnated_steps"], rows_max=f["boundary_rows_max"])

    def carry(self, running, rims=(), swept=()):
        """Takes over running() after steps checked elsewhere, with their rims
        (rows of K u0) and swept shells for the trace budget, in step order."""
        self._lost, self._Xs = float(running["lost"]), float(running["front"])
        self.figures["newton_floor_steps"] = int(running["floor_steps"])
        self.figures["newton_stagnated_steps"] = int(running["stagnated_steps"])
        self.figures["boundary_rows_max"] = float(running["rows_max"])
        self._rims.extend(rims)
        self._swept.extend(float(w) for w in swept)

    def state(self):
        """Everything the monitor carries from step to step (for a checkpoint):
        JSON-able values and arrays."""
        values = {"figures": {k: (v if isinstance(v, str) else float(v) if isinstance(v, float) else int(v))
                              for k, v in self.figures.items()},
                  "warnings": list(self.warnings), "warned": sorted(self._warned),
                  "lost": self._lost, "Xs": self._Xs, "main": self._base[0]}
        arrays = {} if self._crystal is None else {"crystal": self._crystal, "trace": self._base[1],
                                                   "rims": np.array(self._rims).reshape(-1, len(self._crystal)),
                                                   "swept": np.array(self._swept, dtype=float)}
        return {"values": values, "arrays": arrays}

    def restore(self, state):
        """Back to a state() taken earlier."""
        v, a = state["values"], state["arrays"]
        self.figures = dict(v["figures"])
        self.warnings, self._warned = list(v["warnings"]), set(v["warned"])
        self._lost, self._Xs = v["lost"], v["Xs"]
        self._crystal = None if "crystal" not in a else np.array(a["crystal"], dtype=float)
        self._rims = [] if "rims" not in a else [np.array(r) for r in a["rims"]]
        self._swept = [] if "swept" not in a else [float(w) for w in a["swept"]]
        self._base = (v["main"], None if "trace" not in a else np.array(a["trace"], dtype=float))

    def attributes(self):
        """The run's health figures as Dataset attributes (health_*)."""
        out = {"health_" + key: value for key, value in self.figures.items()}
        out["health_warnings"] = "\n".join(self.warnings)
        return out
