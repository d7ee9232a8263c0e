"""Discretisation error of a run, estimated by Richardson extrapolation.

Backward Euler is first order in the step length and the grid laws "ends"
and "power" are second order in the cell width ("uniform" first order).
A second run with half the steps and a third with every second grid point
give, for any final quantity q,

    time error  E_t = (q - q_half) / (2^1 - 1)
    space error E_s = (q - q_coarse) / (2^p - 1)

(E = exact - computed, estimated for the run itself), and the extrapolated
value q + E_t + E_s. Profiles are compared at the coarse grid's nodes, which
are every second node of the run's grid when n is odd (the grid laws are
functions of a uniform parameter); for an even n the run's profile is
interpolated there, linearly in xi.
"""
import numpy as np

from ..errors import ConfigError, RunStopped

SPACE_ORDER = {"ends": 2, "power": 2, "uniform": 1}
TIME_ORDER = 1


def coarse_points(n):
    """Points of the coarse grid: every second point of an odd n."""
    return (n + 1) // 2


def half_steps(steps):
    return max(1, steps // 2)


def richardson(fine, coarse, order, ratio=2.0):
    """(exact - fine) estimated from two solutions of ratio-fold spacing."""
    return (np.asarray(fine, dtype=float) - np.asarray(coarse, dtype=float)) / (ratio ** order - 1.0)


def on_coarse_nodes(xi_fine, values, xi_coarse):
    """A final profile [node, ...] of the fine grid at the coarse grid's nodes."""
    xi_fine, values = np.asarray(xi_fine), np.asarray(values)
    if len(xi_fine) == 2 * len(xi_coarse) - 1 and np.array_equal(xi_fine[::2], xi_coarse):
        return values[::2]
    if values.ndim == 1:
        return np.interp(xi_coarse, xi_fine, values)
    return np.stack([np.interp(xi_coarse, xi_fine, values[:, k]) for k in range(values.shape[1])], axis=1)


def companion_configs(cfg):
    """(half the steps, every second grid point) of a config."""
    if cfg["time.dt"] > 0.0:
        half = cfg.replace({"time.dt": 2.0 * cfg["time.dt"]})
    else:
        half = cfg.replace({"time.steps": half_steps(cfg["time.steps"])})
    coarse = cfg.replace({"grid.n": coarse_points(cfg["grid.n"])})
    return half, coarse


def estimate_from(ds, ds_half, ds_coarse, law):
    """The error estimate of a run's Dataset from its two companions' (final values).

    Returns Dataset attributes: error_front_time, error_front_space (um,
    signed: exact - computed), error_front_extrapolated (um), and for the
    final main profile and each trace species' the largest |E_t|, |E_s|
    and |E_t + E_s| over the coarse grid's nodes (error_main_*,
    error_trace_* with one value per species), in the profile's unit.
    """
    p = SPACE_ORDER[law]
    X, Xh, Xc = (float(d["front_radius"].values[-1]) for d in (ds, ds_half, ds_coarse))
    et, es = float(richardson(X, Xh, TIME_ORDER)), float(richardson(X, Xc, p))
    out = {"error_front_time": et, "error_front_space": es, "error_front_extrapolated": X + et + es,
           "error_space_order": p, "error_time_order": TIME_ORDER}
    xi, xic = ds["xi"].values, ds_coarse["xi"].values
    names = [("main", "main")] + ([("trace", "trace")] if "trace" in ds else [])
    for name, key in names:
        u, uh, uc = ds[name].values[-1], ds_half[name].values[-1], ds_coarse[name].values[-1]
        Et = richardson(u, uh, TIME_ORDER)
        Es = richardson(on_coarse_nodes(xi, u, xic), uc, p)
        total = on_coarse_nodes(xi, Et, xic) + Es
        for what, value in (("time", Et), ("space", Es), ("total", total)):
            m = np.max(np.abs(value), axis=0)
            out["error_%s_%s" % (key, what)] = float(m) if np.ndim(m) == 0 else np.asarray(m, dtype=float)
    return out


def estimate(cfg, ds, run):
    """Runs the two companions of a finished run with run (the runner's
    run: config -> Dataset) and returns the estimate's attributes
    (estimate_from); a companion that stops gives error_estimate = its
    message instead."""
    try:
        half, coarse = companion_configs(cfg)
        ds_half = run(half)
        ds_coarse = run(coarse)
    except RunStopped as e:
        return {"error_estimate": "not available: a companion run stopped (%s)" % e}
    except ConfigError as e:
        # A run at the least steps or points a config takes has no coarser companion.
        return {"error_estimate": "not available: a companion run is refused (%s)" % e}
    out = estimate_from(ds, ds_half, ds_coarse, cfg["grid.law"])
    out["error_estimate"] = ("Richardson: steps %s and grid.n %d against this run"
                             % (half["time.steps"] if half["time.dt"] == 0 else "dt %g s" % half["time.dt"],
                                coarse["grid.n"]))
    return out
