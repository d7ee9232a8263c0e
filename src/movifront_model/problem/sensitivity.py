"""The sensitivity parameters of a run and how each moves the steps.

PARAMETERS maps each config key a run can carry forward sensitivities to
(config.SENSITIVITY_PARAMETERS, the same keys) to the function that gives
its direct partial derivatives over a StepTable (a node path's nodes,
path.node.K.T and path.node.K.t, have theirs from ``node_partial``); ``step_derivatives`` turns
them into the derivatives of every step's coefficients and temperature.
"""
from dataclasses import dataclass

import numpy as np

from ..config import DAY, SCHEMA, is_node_key, is_species_key, node_of
from ..config.schema import NODE_PARTS
from ..errors import ConfigError
from .laws import DSCALE, RG, MainLaws
from .wall import wall_rate_tangent


@dataclass
class StepTable:
    """Per-step quantities the parameters' derivatives are written from."""

    cfg: object
    laws: MainLaws
    water: float
    t0: np.ndarray          # start of each step, s
    t1: np.ndarray          # end of each step, s
    T: np.ndarray           # the step's temperature (at t1, with the offset), K
    D: np.ndarray           # main diffusivity, um^2/s
    Cs: np.ndarray          # saturation
    loss_rate: np.ndarray   # the steps' dXdt's derivative in cell_loss, um^3/s
    Cs0: float = None       # saturation at the first temperature (the initial state's)
    T0: float = None        # the first temperature, K
    times: np.ndarray = None  # all step times, s
    rate: np.ndarray = None   # d X / dt of the steps, um^3/s
    X_scale: float = 0.0      # X at the lowest temperature, cell_loss R0^3, um^3
    wall: np.ndarray = None   # the wall radius at the step times, um (problem.wall)


# How each sensitivity parameter moves a run: a function of the StepTable
# returning the direct partial derivatives (arrays over the steps) of the
# step's temperature "T" and of the coefficients "Cm", "Dj", "dXdt" at fixed
# temperature, and (numbers) of the first temperature "T0" and of the
# saturation there at fixed temperature "Cm0", which shape the initial state;
# missing entries are zero. The temperature's share reaches the coefficients
# through their laws (step_derivatives), and the trace kernels through alpha.
# A new parameter is one entry here, its key in config.SENSITIVITY_PARAMETERS
# and its unit from the schema.
def _d_offset(s):
    return {"T": np.ones_like(s.T), "T0": 1.0}


def _d_D0(s):
    return {"Dj": s.D / s.laws.D0}


def _d_Cref(s):
    return {"Cm": s.Cs / s.laws.Cref, "Cm0": s.Cs0 / s.laws.Cref}


def _d_cell_loss(s):
    return {"dXdt": s.loss_rate}


def _d_Ea(s):
    return {"Dj": -s.D / (RG * s.T)}


def _d_water_factor(s):
    return {"Dj": s.D * s.water}


def _d_Tref(s):
    return {"Cm": -s.Cs * s.laws.Hs / (RG * s.laws.Tref ** 2), "Cm0": -s.Cs0 * s.laws.Hs / (RG * s.laws.Tref ** 2)}


def _d_Hs(s):
    return {"Cm": -s.Cs * (1.0 / s.T - 1.0 / s.laws.Tref) / RG,
            "Cm0": -s.Cs0 * (1.0 / s.T0 - 1.0 / s.laws.Tref) / RG}


def _d_Czirc(s):
    # The crystal's composition enters the step only through the front's
    # velocity: Vk is proportional to 1 / (Cm - Czirc); and the initial
    # profile through the growth law.
    return {"V": 1.0 / (s.Cs - s.cfg["main.Czirc"]), "Cz0": 1.0}


def _hold_cool(s, key):
    """Days of the step ends, and the hold-cool path's start, hold, rate and end."""
    if s.cfg["path.kind"] != "hold-cool":
        raise ConfigError("sensitivity.parameters: %s needs path.kind = \"hold-cool\" (got %s)"
                          % (key, s.cfg["path.kind"]))
    c = s.cfg
    return (s.times / DAY, c["path.start_K"], c["path.hold_days"], c["path.cooling_rate_K_per_day"],
            c["path.duration_days"])


def _shrink_rate(s, dX):
    """The steps' dXdt's change at fixed step lengths, from X's change at the step ends."""
    return wall_rate_tangent(s.wall, s.t1 - s.t0, dX, s.cfg["time.scheme"])


def _cooling(s):
    # After the hold T falls by rate per day; the shrink law follows the
    # fraction of the drop reached, which the rate does not change.
    tau, _, hold, _, _ = _hold_cool(s, "path.cooling_rate_K_per_day")
    return {"T": -np.maximum(tau[1:] - hold, 0.0)}


def _start(s):
    _hold_cool(s, "path.start_K")
    return {"T": np.ones_like(s.T), "T0": 1.0}


def _hold(s):
    tau, _, hold, rate, end = _hold_cool(s, "path.hold_days")
    cooling = tau > hold
    dX = np.where(cooling, (tau - end) / (end - hold) ** 2, 0.0) * s.X_scale if rate > 0.0 else 0.0 * tau
    return {"T": np.where(cooling[1:], rate, 0.0), "dXdt": _shrink_rate(s, dX)}


def _duration(s):
    # The step times stretch with the path: each step is longer by the same
    # fraction, and a step end at the fraction f of the path moves by f days.
    if s.cfg["time.dt"] > 0.0:
        raise ConfigError("sensitivity.parameters: path.duration_days needs time.steps (time.dt = %s fixes "
                          "the step length, so the number of steps would jump with the duration)" % s.cfg["time.dt"])
    tau, _, hold, rate, end = _hold_cool(s, "path.duration_days")
    frac = tau / end
    cooling = tau > hold
    dX = np.where(cooling, hold * (1.0 - frac) / (end - hold) ** 2, 0.0) * s.X_scale if rate > 0.0 else 0.0 * tau
    e = np.full(len(s.T), 1.0 / end)
    return {"T": np.where(cooling[1:], -rate * frac[1:], 0.0), "time": e,
            "dXdt": _shrink_rate(s, dX) - s.rate * e}


def hat_weight(times, k, at):
    """The weight of node k (of nodes at the given times, s) in the piecewise-
    linear interpolation at each of at: 1 at its time, 0 beyond its neighbours."""
    row = np.zeros(len(times))
    row[k] = 1.0
    return np.interp(at, times, row)


def node_partial(s, key):
    """The direct derivatives of a run along one node of a node path: its
    temperature (path.node.K.T) or, for an inner node, its time
    (path.node.K.t, days), at fixed step times.

    The temperature at a step end moves by the node's hat weight there
    (w_K(t) per K), and with a moved time by minus the path's slope there
    times that weight (per day). The other phases' volume X = cell_loss R0^3
    (T_first - T(t)) / (T_first - T_lowest) (0 at and above the first temperature)
    moves through T(t), and through
    the first and the lowest node's temperatures when the node is one of them.
    """
    k, column = node_of(key)
    nodes = s.cfg["path.nodes"]
    nt = np.array([p[0] for p in nodes]) * DAY
    nT = np.array([p[1] for p in nodes])
    w = hat_weight(nt, k, s.times)
    if column == 0:
        # The slope of the segment each step end lies in (the right-hand one
        # at a node: a step end on the node itself moves with that segment).
        seg = np.clip(np.searchsorted(nt, s.times, side="right") - 1, 0, len(nt) - 2)
        slope = (nT[seg + 1] - nT[seg]) / (nt[seg + 1] - nt[seg]) * DAY
        dT = -slope * w
        dfirst = dlow = 0.0
    else:
        dT = w
        dfirst = 1.0 if k == 0 else 0.0
        dlow = 1.0 if k == int(np.argmin(nT)) else 0.0
    out = {"T": dT[1:], "T0": float(dT[0])}
    drop = nT[0] - nT.min()
    if drop > 0.0:
        base = np.interp(s.times, nt, nT)
        # X is 0 wherever the path is back at or above its first temperature
        # (problem.wall.other_phases), and so is its change.
        dX = np.where(base < nT[0],
                      s.X_scale * ((dfirst - dT) / drop - (nT[0] - base) * (dfirst - dlow) / drop ** 2), 0.0)
        out["dXdt"] = _shrink_rate(s, dX)
    return out


PARAMETERS = {
    "path.offset": _d_offset,
    "main.D0": _d_D0,
    "main.Cref": _d_Cref,
    "geometry.cell_loss": _d_cell_loss,
    "main.Ea": _d_Ea,
    "main.water_factor": _d_water_factor,
    "main.Tref": _d_Tref,
    "main.Hs": _d_Hs,
    "main.Czirc": _d_Czirc,
    "path.start_K": _start,
    "path.hold_days": _hold,
    "path.cooling_rate_K_per_day": _cooling,
    "path.duration_days": _duration,
}




def parameter_unit(key, pset=None):
    """The unit of a sensitivity parameter (that of its config field, or the
    one the property set gives its own parameter)."""
    if is_species_key(key):
        info = getattr(getattr(pset, "module", None), "PARAMETER_INFO", None) or {}
        entry = info.get(key.split(".", 1)[1])
        return entry[0] if entry else ""
    if is_node_key(key):
        return NODE_PARTS[key[-1]][1]
    return SCHEMA[key].unit


def step_derivatives(table, parameters, T0, extra=None):
    """Derivatives per parameter: (dCm, dDj, ddXdt, alpha), each parameters x steps, of the
    step coefficients and temperatures, and (dCm0, dT0), each of length parameters, of the
    saturation and the temperature at the start.

    A parameter that stretches the steps ("time": the relative change of
    each step's length) enters as what it is to the step's equations: every
    rate of the step (Dj, dXdt, and through them the velocities) scaled by
    the same factor at fixed length. With extra (a dict) given, the per-step
    arrays "time" (that relative change) and "V" (the relative change of
    the front velocity at fixed profile) and the numbers "Cz0" (the change
    of the crystal's composition, which shapes the initial profile) are
    stored in it, per parameter.
    """
    P, steps = len(parameters), len(table.T)
    out = [np.zeros((P, steps)) for _ in range(4)] + [np.zeros(P), np.zeros(P)]
    more = {"time": np.zeros((P, steps)), "V": np.zeros((P, steps)), "Cz0": np.zeros(P)}
    dCsat = np.array([table.laws.dCsat(T) for T in table.T])
    dD = np.array([table.laws.dD(T, table.water) / DSCALE for T in table.T])
    for p, key in enumerate(parameters):
        if is_species_key(key):
            continue        # the property set's own parameters: see species_derivatives
        try:
            partial = node_partial(table, key) if is_node_key(key) else PARAMETERS[key](table)
        except KeyError:
            raise ConfigError("sensitivity.parameters: unknown parameter %s" % key) from None
        dT = partial.get("T")
        cm, dj, dx = (partial.get(k, 0.0) for k in ("Cm", "Dj", "dXdt"))
        if dT is not None:
            cm = cm + dCsat * dT
            dj = dj + dD * dT
            out[3][p] = dT
        e = partial.get("time")
        if e is not None:
            dj = dj + table.D * e
            dx = dx + table.rate * e
            more["time"][p] = e
        more["V"][p] = partial.get("V", 0.0)
        out[0][p], out[1][p], out[2][p] = cm, dj, dx
        dT0 = partial.get("T0", 0.0)
        out[4][p] = partial.get("Cm0", 0.0) + table.laws.dCsat(T0) * dT0
        out[5][p] = dT0
        more["Cz0"][p] = partial.get("Cz0", 0.0)
    if extra is not None:
        extra.update(more)
    return tuple(out)
