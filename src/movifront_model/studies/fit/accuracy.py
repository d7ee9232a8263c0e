"""How far a fit's discretisation moves its estimates, and the trial runs
that stopped on a check: the figures a fit reports beside its estimates
and the verdicts they give.

Discretisation bias. The model values m of the fit at its optimum carry the
run's discretisation error e = m_exact - m, first order in the step length
and of the grid law's order in the cell width (runner.errorest). Two finer
companion runs at the optimum, one with twice the steps and one with a
point between every two grid points, give it by Richardson extrapolation,
per datum, split into time and space. The exact model's optimum lies a
Gauss-Newton step of that change away (the first-order shift of the
minimum of |r + e / sigma|^2, r^T J being zero at the fit's), so the
discretisation moves the estimates by

    b = theta_fit - theta_exact = (J^T J)^-1 J^T (e / sigma)

(J the weighted Jacobian of the fit at its optimum over the unknowns); b
over each estimate's sigma is its bias in sigma units. Only
the companions' values are needed (plain runs), not their sensitivities,
and no refit: about four plain runs of the fit's resolution (a run of
twice the points or twice the steps costs about two).

The verdict: below BIAS_LIMIT sigma on every estimate, the fit stands;
above it the fit is refined: the time and space parts of the bias scale
with the step length and the cell width to their orders, so the cheapest
(grid points x steps) resolution that brings their sum below AIM x
BIAS_LIMIT is chosen, the fit goes on from its optimum there and the bias
is estimated again, at most REFINEMENTS times and to at most MAX_COST
times the cost of the runs it started at; a fit still above the limit
then (or whose refinement is beyond those or a config's reach) is not
converged.

Stopped trial points. A trial point whose run stops (a health check,
Newton, the crystal dissolving) is a rejected step of the optimiser; they
are counted per cause with the values at which they stopped. The optimum
sits at such an edge when the Gauss-Newton step from it, the step to the
minimum of the linearised problem (with a field's own bound holding it
back where it is on one), is longer than EDGE_STEP sigma and a trial
point within EDGE_REACH sigma of the optimum on that step's side stopped:
the optimiser was held there by the stop, not by the data, and the fit is
not converged.
"""
import math

import numpy as np

from ...config import SCHEMA
from ...errors import ConfigError
from ...health import HealthSettings, grid_exponent
from ...health.monitor import points_for
from ...runner import errorest

#: The largest |bias| / sigma a converged fit may carry on any estimate.
BIAS_LIMIT = 0.2
#: A refinement aims at this fraction of the limit, so that one usually does.
AIM = 0.5
#: Most refinements of a fit's resolution for its bias.
REFINEMENTS = 3
#: A Gauss-Newton step from the optimum longer than this (sigma) is no
#: converged optimum when a stopped trial point blocks it; at a free
#: optimum least_squares stops orders of magnitude closer.
EDGE_STEP = 0.05
#: How near the optimum (sigma) a stopped trial point blocks it.
EDGE_REACH = 1.0
#: Most refinements of a start whose run stops on a check.
START_TRIES = 3
#: How far below its bound a remedy aims the figure that stopped a run.
REMEDY_MARGIN = 1.15

#: The most a fit's refinements may multiply the cost of its runs (grid
#: points x steps, against the resolution it started at).
MAX_COST = 64.0

MODES = ("refine", "off")
MAX_POINTS = SCHEMA["grid.n"].hi
MAX_STEPS = SCHEMA["time.steps"].hi


def check_mode(mode):
    if mode not in MODES:
        raise ConfigError("fit: bias (--bias) must be one of %s, got %r" % (", ".join(MODES), mode))
    return mode


def resolution(cfg):
    """{"grid.n", and "time.steps" or "time.dt"} of a config."""
    out = {"grid.n": int(cfg["grid.n"])}
    if cfg["time.dt"] > 0.0:
        out["time.dt"] = float(cfg["time.dt"])
    else:
        out["time.steps"] = int(cfg["time.steps"])
    return out


def resolution_text(res):
    steps = ("dt %g s" % res["time.dt"]) if "time.dt" in res else "%d steps" % res["time.steps"]
    return "grid.n %d, %s" % (res["grid.n"], steps)


def companion_configs(cfg):
    """{"time": twice the steps, "space": a point between every two grid points} of a config."""
    return {"time": errorest.double_config(cfg), "space": errorest.fine_config(cfg)}


def model_errors(model, companions, law, scheme="euler"):
    """{"time", "space": the model values' discretisation error (exact -
    computed) per datum} from the finer companions' values at the same point
    (scheme: the time.scheme, whose order the time error has)."""
    return {"time": errorest.error_of(model, companions["time"], errorest.time_order(scheme), True),
            "space": errorest.error_of(model, companions["space"], errorest.SPACE_ORDER[law], True)}


def bias_of(jac, cov_theta, error, sigma):
    """How far (unknowns theta) an error of the data's model values (exact -
    computed) moves the optimum from the exact model's; jac, cov_theta the
    fit's at its optimum (jac's rows: the data's, then any prior's, which
    the error leaves alone)."""
    e = np.zeros(jac.shape[0])
    e[:len(error)] = np.asarray(error, dtype=float) / sigma
    with np.errstate(invalid="ignore"):
        return cov_theta @ (jac.T @ e)


def bias_figures(names, jac, cov_theta, errors, sigma, dvalue):
    """Per fitted name: the bias in sigma (total, time, space) and in the
    field's units, from model_errors."""
    sd_theta = np.sqrt(np.diag(cov_theta))
    parts = {k: bias_of(jac, cov_theta, errors[k], sigma) for k in ("time", "space")}
    total = parts["time"] + parts["space"]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = {"bias_sigma": dict(zip(names, (total / sd_theta).tolist())),
               "bias_time_sigma": dict(zip(names, (parts["time"] / sd_theta).tolist())),
               "bias_space_sigma": dict(zip(names, (parts["space"] / sd_theta).tolist())),
               "bias": dict(zip(names, (total * dvalue).tolist()))}
    return out


def worst(figures):
    """The largest |bias| / sigma over the estimates (NaN when any is not a number)."""
    values = [abs(v) for v in figures["bias_sigma"].values()]
    return max(values) if all(math.isfinite(v) for v in values) else math.nan


def refinement(cfg, figures, limit=BIAS_LIMIT, budget=MAX_COST):
    """The changes (grid.n, time.steps or time.dt) of the cheapest resolution
    whose bias, scaled from figures to the orders of time and space, is at
    most AIM x limit on every estimate; None when that is out of a config's
    reach or costs more than budget times cfg's (grid points x steps)."""
    pt, ps = errorest.time_order(cfg["time.scheme"]), errorest.SPACE_ORDER[cfg["grid.law"]]
    bt = np.abs(list(figures["bias_time_sigma"].values()))
    bs = np.abs(list(figures["bias_space_sigma"].values()))
    target = AIM * limit
    best = None
    for fs in np.geomspace(1.0, 64.0, 49):
        room = target - bs * fs ** -ps
        if np.any(room <= 0.0):
            continue
        ft = max(1.0, float(np.max((bt / room) ** (1.0 / pt))))
        if best is None or fs * ft < best[0] * best[1]:
            best = (fs, ft)
    if best is None or best[0] * best[1] > budget:
        return None
    fs, ft = best
    n = 1 + int(math.ceil((cfg["grid.n"] - 1) * fs))
    changes = {"grid.n": n}
    if cfg["time.dt"] > 0.0:
        changes["time.dt"] = cfg["time.dt"] / ft
    else:
        changes["time.steps"] = int(math.ceil(cfg["time.steps"] * ft))
        if changes["time.steps"] > MAX_STEPS:
            return None
    return changes if n <= MAX_POINTS else None


def cost_ratio(first, now):
    """How much a run at resolution now costs beside one at first (grid
    points x steps, or / dt; 1 for no first)."""
    if first is None:
        return 1.0

    def cost(res):
        return res["grid.n"] * (res["time.steps"] if "time.steps" in res else 1.0 / res["time.dt"])
    return cost(now) / cost(first)


def stop_record(values, exc):
    """What a stopped trial run is reported by: its cause (the health check's
    name for one), the values tried, the check's figure and the message."""
    finding = getattr(exc, "finding", None)
    cause = finding.check if finding is not None else (getattr(exc, "cause", None) or type(exc).__name__)
    return {"cause": str(cause), "values": {k: float(v) for k, v in values.items()},
            "figure": None if finding is None or not math.isfinite(finding.value) else float(finding.value),
            "message": str(exc)}


def count_stops(stops, names):
    """The stopped trial points: their number, per cause, and the values tried per name (sorted)."""
    causes = {}
    for s in stops:
        causes[s["cause"]] = causes.get(s["cause"], 0) + 1
    return {"runs": len(stops), "causes": causes, "values": {n: sorted({s["values"][n] for s in stops}) for n in names}}


def edge_report(stops, names, theta_of, theta, sd_theta, step_theta):
    """The Gauss-Newton step from the optimum in sigma, the stopped trial
    point nearest the optimum, and whether the optimum sits at their edge
    (see the module's doc), with the stop that holds it there."""
    report = {"gauss_newton_step_sigma": dict(zip(names, (step_theta / sd_theta).tolist())),
              "at_edge": False, "edge": None, "nearest": None}
    if not stops:
        return report
    unit = np.where(sd_theta > 0.0, sd_theta, 1.0)
    away = [(np.asarray(theta_of(s["values"])) - theta) / unit for s in stops]
    dist = [float(np.linalg.norm(a)) for a in away]
    i = int(np.argmin(dist))
    report["nearest"] = dict(stops[i], distance_sigma=dist[i])
    step = step_theta / unit
    if float(np.max(np.abs(step))) > EDGE_STEP:
        ahead = [j for j, a in enumerate(away) if dist[j] <= EDGE_REACH and float(a @ step) > 0.0]
        if ahead:
            j = min(ahead, key=lambda j: dist[j])
            report.update(at_edge=True, edge=dict(stops[j], distance_sigma=dist[j]))
    return report


def gauss_newton_step(jac, resid, cov_theta, theta, lower, upper):
    """The Gauss-Newton step from theta, -(J^T J)^-1 J^T r, with the
    components that would leave a field's bound it sits on held at zero."""
    r = np.zeros(jac.shape[0])
    r[:len(resid)] = resid
    free = np.ones(len(theta), dtype=bool)
    for _ in range(len(theta)):
        step = np.zeros(len(theta))
        if not free.any():
            return step
        j, c = jac[:, free], np.linalg.pinv(jac[:, free].T @ jac[:, free])
        step[free] = -(c @ (j.T @ r))
        held = free & (((theta <= lower) & (step < 0.0)) | ((theta >= upper) & (step > 0.0)))
        if not held.any():
            return step
        free &= ~held
    return step


def remedy(cfg, check, figure):
    """The changes of resolution that should let a run that stopped on a
    health check (its name and figure) pass it: more grid points for the
    cell Peclet number (it falls with the cell width), more points and
    twice the steps for the boundary rows' figure (it falls with the end
    cells and the step length); None for a check no resolution helps. At
    least twice the cells: a figure past its bound at one step is often
    further past it later in the run (a cooling path's slower diffusion)."""
    if figure is None or not math.isfinite(figure):
        return None
    settings = HealthSettings.from_config(cfg)
    n = cfg["grid.n"]
    if check == "peclet":
        return {"grid.n": max(errorest.fine_points(n), points_for(n, REMEDY_MARGIN * figure / settings.peclet_max))}
    if check == "boundary_rows":
        exponent = grid_exponent(cfg["grid.law"], cfg["grid.power"])
        double = errorest.double_config(cfg)
        return {"grid.n": max(errorest.fine_points(n),
                              points_for(n, REMEDY_MARGIN * figure / settings.boundary_rows_max, exponent)),
                "time.steps": double["time.steps"], "time.dt": double["time.dt"]}
    return None


def finer_of(cfg, *changes):
    """One set of changes taking, field by field, the finest of several
    (None entries left out): the most points and steps, the shortest dt."""
    out = {}
    for c in changes:
        for k, v in (c or {}).items():
            if k not in out:
                out[k] = v
            elif k == "time.dt":
                out[k] = min(out[k], v) if out[k] > 0.0 and v > 0.0 else max(out[k], v)
            else:
                out[k] = max(out[k], v)
    return out
