"""Discretisation error of a run, estimated by Richardson extrapolation.

Backward Euler is first order in the step length and the grid laws "ends"
and "power" are second order in the cell width ("uniform" first order).
A companion run with the step length doubled (or halved) and one with
every second grid point (or a point inserted between every two) give, for
any final quantity q of the run,

    E = exact - q = (q - q_coarse) / (2^p - 1)       (a coarser companion)
                  = (q_fine - q) 2^p / (2^p - 1)     (a finer one)

in time (p = 1) and in space (p the law's order), and the extrapolated
value q + E_time + E_space. Each companion is the coarser one where it can
run: it costs half a run. Where it cannot (a run at the fewest points or
steps a config takes, or a coarse grid past a health check's bound, as the
cell Peclet number of a grid near the finest that fails it), the finer one
stands in, at about twice the run's cost: every run a config accepts gets
its estimate. Profiles are compared at the nodes of the coarser grid of the
pair, which are every second node of the finer one when its n is odd (the
grid laws are functions of a uniform parameter: 2n - 1 points nest n);
otherwise the finer profile is interpolated there, linearly in xi.
"""
import numpy as np

from ..errors import ConfigError, HealthCheckFailed, RunStopped

SPACE_ORDER = {"ends": 2, "power": 2, "uniform": 1}
# The time order of each time.scheme (tests/model/physics/test_time_scheme.py measures bdf2's).
TIME_ORDERS = {"euler": 1, "bdf2": 2}


def time_order(scheme):
    """The order in time of a time.scheme's error."""
    return TIME_ORDERS[scheme]


def coarse_points(n):
    """Points of the coarse grid: every second point of an odd n."""
    return (n + 1) // 2


def fine_points(n):
    """Points of the fine grid: a point between every two of n."""
    return 2 * n - 1


def half_steps(steps):
    return max(1, steps // 2)


def richardson(fine, coarse, order, ratio=2.0):
    """(exact - fine) estimated from two solutions of ratio-fold spacing."""
    return (np.asarray(fine, dtype=float) - np.asarray(coarse, dtype=float)) / (ratio ** order - 1.0)


def error_of(q, companion, order, finer, ratio=2.0):
    """(exact - q) of a run's q from a companion's, whose spacing is ratio
    times finer (finer) or coarser than the run's."""
    if finer:
        return richardson(companion, q, order, ratio) * ratio ** order
    return richardson(q, companion, order, ratio)


def on_coarse_nodes(xi_fine, values, xi_coarse):
    """A final profile [node, ...] of the fine grid at the coarse grid's nodes."""
    xi_fine, values = np.asarray(xi_fine), np.asarray(values)
    if len(xi_fine) == 2 * len(xi_coarse) - 1 and np.array_equal(xi_fine[::2], xi_coarse):
        return values[::2]
    if values.ndim == 1:
        return np.interp(xi_coarse, xi_fine, values)
    return np.stack([np.interp(xi_coarse, xi_fine, values[:, k]) for k in range(values.shape[1])], axis=1)


def half_config(cfg):
    """The config at half the steps (twice the step length)."""
    if cfg["time.dt"] > 0.0:
        return cfg.replace({"time.dt": 2.0 * cfg["time.dt"]})
    return cfg.replace({"time.steps": half_steps(cfg["time.steps"])})


def double_config(cfg):
    """The config at twice the steps (half the step length)."""
    if cfg["time.dt"] > 0.0:
        return cfg.replace({"time.dt": 0.5 * cfg["time.dt"]})
    return cfg.replace({"time.steps": 2 * cfg["time.steps"]})


def coarse_config(cfg):
    return cfg.replace({"grid.n": coarse_points(cfg["grid.n"])})


def fine_config(cfg):
    return cfg.replace({"grid.n": fine_points(cfg["grid.n"])})


def companion_configs(cfg):
    """(half the steps, every second grid point) of a config."""
    return half_config(cfg), coarse_config(cfg)


def finer_configs(cfg):
    """(twice the steps, a point between every two grid points) of a config."""
    return double_config(cfg), fine_config(cfg)


def estimate_from(ds, ds_time, ds_space, law, time_finer=False, space_finer=False, scheme="euler"):
    """The error estimate of a run's Dataset from its two companions' (final values).

    ds_time: the companion of other steps, ds_space of another grid; each
    coarser than the run unless time_finer, space_finer. Returns Dataset
    attributes: error_front_time, error_front_space (um, signed: exact -
    computed), error_front_extrapolated (um), and for the final main
    profile and each trace species' the largest |E_t|, |E_s| and |E_t +
    E_s| over the nodes of the coarser grid (error_main_*, error_trace_*
    with one value per species), in the profile's unit.
    """
    p, pt = SPACE_ORDER[law], time_order(scheme)
    X, Xt, Xs = (float(d["front_radius"].values[-1]) for d in (ds, ds_time, ds_space))
    et, es = float(error_of(X, Xt, pt, time_finer)), float(error_of(X, Xs, p, space_finer))
    out = {"error_front_time": et, "error_front_space": es, "error_front_extrapolated": X + et + es,
           "error_space_order": p, "error_time_order": pt}
    xi, xis = ds["xi"].values, ds_space["xi"].values
    nodes = xi if space_finer else xis
    names = [("main", "main")] + ([("trace", "trace")] if "trace" in ds else [])
    for name, key in names:
        u, ut, us = ds[name].values[-1], ds_time[name].values[-1], ds_space[name].values[-1]
        Et = error_of(u, ut, pt, time_finer)
        if space_finer:
            Es = error_of(u, on_coarse_nodes(xis, us, xi), p, True)
        else:
            Es = error_of(on_coarse_nodes(xi, u, xis), us, p, False)
        total = on_coarse_nodes(xi, Et, nodes) + Es
        for what, value in (("time", Et), ("space", Es), ("total", total)):
            m = np.max(np.abs(value), axis=0)
            out["error_%s_%s" % (key, what)] = float(m) if np.ndim(m) == 0 else np.asarray(m, dtype=float)
    return out


def companion(cfg, run, coarser, finer):
    """(Dataset, config, finer) of a run's companion: the coarser one
    (coarser(cfg) -> Config), or the finer where that is refused (ConfigError:
    a run at the fewest steps or points a config takes) or stops on a health
    check. Raises the finer one's RunStopped or ConfigError, naming why the
    coarser did not serve, when neither runs."""
    try:
        other = coarser(cfg)
        return run(other), other, False
    except (HealthCheckFailed, ConfigError) as first:
        why = first
    try:
        other = finer(cfg)
        return run(other), other, True
    except (RunStopped, ConfigError) as e:
        raise type(e)("%s (the coarser companion: %s)" % (e, why)) from None


def estimate(cfg, ds, run):
    """Runs the two companions of a finished run with run (the runner's
    run: config -> Dataset) and returns the estimate's attributes
    (estimate_from) and error_estimate, the companions in words; where
    neither run of a companion serves, error_estimate = "not available: "
    and why instead."""
    try:
        ds_time, t, time_finer = companion(cfg, run, half_config, double_config)
        ds_space, s, space_finer = companion(cfg, run, coarse_config, fine_config)
    except RunStopped as e:
        return {"error_estimate": "not available: a companion run stopped (%s)" % e}
    except ConfigError as e:
        return {"error_estimate": "not available: a companion run is refused (%s)" % e}
    out = estimate_from(ds, ds_time, ds_space, cfg["grid.law"], time_finer, space_finer, cfg["time.scheme"])
    steps = "dt %g s" % t["time.dt"] if t["time.dt"] > 0.0 else "steps %d" % t["time.steps"]
    out["error_estimate"] = ("Richardson: %s (%s) and grid.n %d (%s) against this run"
                             % (steps, "finer" if time_finer else "coarser", s["grid.n"],
                                "finer" if space_finer else "coarser"))
    return out
