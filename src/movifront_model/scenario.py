"""What a run steps through: grid, times, temperature path, laws, initial state.

``build(cfg, pset)`` turns a config and its property set into a ``Model``:
the grid, the step times, every step's coefficients (gamma = Cm, Dj, dXdt and
the temperature) with their derivatives with respect to each sensitivity
parameter, the initial state and the constants. The engine only steps it.

A seed crystal of radius Xs sits in a melt cell of radius R. The main species
has the diffusivity D(T, x) = D0 exp(b x) exp(-Ea/(Rg T)) (x water in wt%) and
the crystal face holds the melt at the saturation Csat(T) = Cref exp(-(Hs/Rg)
(1/T - 1/Tref)). Other phases crystallise at the outer boundary as the melt
cools: their volume X grows linearly with the temperature drop, to
cell_loss R0^3 at the lowest temperature of the path (without the offset).
The melt starts with the similarity profile of a sphere growing at the first
temperature (uniform when the melt is not supersaturated there); the profile
moves with the parameters through the saturation there and the crystal's
composition, and the derivatives carried through the run start from that
movement, so they are the derivatives of the run as its config describes it.

Units: length um, time s (days in the path), temperature K, diffusivities
computed in m^2/s and divided by DSCALE = 1e-12 so the kernels see um^2/s,
concentrations relative to the initial melt.
"""
import csv
import math
from dataclasses import dataclass, field

import numpy as np

from . import config
from .config import DAY, SCHEMA, check_offset, is_species_key
from .errors import ConfigError, DataError, PropertySetError

#: Gas constant, J/(mol K).
RG = 8.314462618
#: The model's diffusivity unit in m^2/s: um^2/s.
DSCALE = 1e-12


# ---------------------------------------------------------------------------
# Similarity solution of a sphere growing from a supersaturated melt
# ---------------------------------------------------------------------------

def _erfcx(x):
    """exp(x^2) * erfc(x) for x >= 0, without overflow for large x."""
    if x < 8.0:
        # exp(x*x) carries the rounding of x*x, amplified x^2-fold: small here.
        return math.exp(x * x) * math.erfc(x)
    # Asymptotic series sum (-1)^m (2m-1)!! / (2x^2)^m, summed until its
    # terms (whose smallest is about exp(-x^2)) stop counting.
    term, total, q = 1.0, 1.0, 0.5 / (x * x)
    m = 1
    while abs(term) > 1e-17 * abs(total):
        term *= -(2 * m - 1) * q
        total += term
        m += 1
    return total / (x * math.sqrt(math.pi))


def similarity_shape(eta):
    """F(eta) = exp(-eta^2/4)/eta - (sqrt(pi)/2) erfc(eta/2), eta > 0."""
    return math.exp(-0.25 * eta * eta) / eta - 0.5 * math.sqrt(math.pi) * math.erfc(0.5 * eta)


def supersaturation_of(lam):
    """k(lambda) = lambda^2 [1 - (sqrt(pi)/2) lambda exp(lambda^2/4) erfc(lambda/2)]."""
    return lam * lam * (1.0 - 0.5 * math.sqrt(math.pi) * lam * _erfcx(0.5 * lam))


def growth_constant(k):
    """The lambda of Xs = lambda sqrt(D t) for the supersaturation k.

    k = 2 (Cinf - Cm) / (Czirc - Cm) must lie in [0, 2): k(lambda) rises
    from 0 and tends to 2 as lambda grows. Solved by bisection to the last
    bit (k is monotonic in lambda).
    """
    if not 0.0 <= k < 2.0:
        raise ValueError("supersaturation k must lie in [0, 2), got %r" % (k,))
    if k == 0.0:
        return 0.0
    lo, hi = 0.0, 1.0
    while supersaturation_of(hi) < k:
        lo, hi = hi, 2.0 * hi
    while True:
        mid = 0.5 * (lo + hi)
        if mid <= lo or mid >= hi:
            return mid
        if supersaturation_of(mid) < k:
            lo = mid
        else:
            hi = mid


def similarity_profile(r, t, D, Cinf, Cm, lam):
    """C(r, t) = Cinf - (Cinf - Cm) F(r / sqrt(D t)) / F(lambda), r >= front."""
    s = math.sqrt(D * t)
    F_lam = similarity_shape(lam)
    return np.array([Cinf - (Cinf - Cm) * similarity_shape(ri / s) / F_lam for ri in np.ravel(r)])


def similarity_shape_slope(eta):
    """F'(eta) = -exp(-eta^2/4) / eta^2."""
    return -math.exp(-0.25 * eta * eta) / (eta * eta)


def supersaturation_slope(lam):
    """k'(lambda) = 2 lambda + lambda^3/2 - (sqrt(pi)/2) (3 lambda^2 + lambda^4/2) exp(lambda^2/4) erfc(lambda/2)."""
    return (2.0 * lam + 0.5 * lam ** 3
            - 0.5 * math.sqrt(math.pi) * (3.0 * lam * lam + 0.5 * lam ** 4) * _erfcx(0.5 * lam))


def similarity_profile_slope(rho, Cinf, Cm, Czirc, lam, wrt="Cm"):
    """d/dCm (or, wrt="Czirc", d/dCzirc) of the profile around a front at
    radius X, at the radii rho X (rho >= 1).

    At fixed X the profile is Cinf - (Cinf - Cm) F(rho lambda) / F(lambda)
    (the diffusivity cancels: the age puts the front at X), and Cm moves it
    directly and through lambda(k), k = 2 (Cinf - Cm) / (Czirc - Cm); the
    crystal's composition Czirc through lambda only.
    """
    F_lam, dF_lam = similarity_shape(lam), similarity_shape_slope(lam)
    dk = 2.0 * (Cinf - Czirc) if wrt == "Cm" else -2.0 * (Cinf - Cm)
    dlam = dk / ((Czirc - Cm) ** 2 * supersaturation_slope(lam))
    out = []
    for p in np.ravel(rho):
        F_p = similarity_shape(p * lam)
        dratio = (p * similarity_shape_slope(p * lam) * F_lam - F_p * dF_lam) / (F_lam * F_lam)
        out.append((F_p / F_lam if wrt == "Cm" else 0.0) - (Cinf - Cm) * dratio * dlam)
    return np.array(out)


# ---------------------------------------------------------------------------
# Grids in the transformed coordinate and in time
# ---------------------------------------------------------------------------

GRID_LAWS = ("ends", "power", "uniform")


def make_grid(n, law="ends", power=2.0):
    """n points from 0 (crystal face) to 1 (outer boundary), on a uniform s.

    Both boundary rows are one-sided: the front velocity comes from the
    gradient over the first cell, and the outer row is a flux condition on
    the last cell whose half-cell volume no row accounts for. Each is an
    error first order in the width of its cell, so a grid whose end cells
    shrink as 1/n^2 keeps them in step with the second-order interior.

    "ends" (default): xi = 3 s^2 - 2 s^3, bunched toward both boundaries,
    end cells about 3/(n-1)^2 wide; second order whenever the profile
    changes at the outer boundary too (a closed or shrinking cell).
    "power": xi = s**power, bunched toward the crystal face only (first
    cell (1/(n-1))**power); second order for power 2 while the melt far
    from the crystal stays undisturbed, first order in a closed cell.
    "uniform": xi = s, first order.
    """
    if n < 3:
        raise ValueError("the grid needs at least 3 points, got %d" % n)
    s = np.linspace(0.0, 1.0, n)
    if law == "uniform":
        xi = s
    elif law == "ends":
        xi = s * s * (3.0 - 2.0 * s)
    elif law == "power":
        if power < 1.0:
            raise ValueError("grid power must be >= 1, got %r" % (power,))
        xi = s ** power
    else:
        raise ValueError("unknown grid law %r (choose from %s)" % (law, ", ".join(GRID_LAWS)))
    xi[0], xi[-1] = 0.0, 1.0
    return xi


def make_times(t0, t1, steps, power=1.0):
    """steps + 1 times from t0 to t1; power > 1 bunches them toward t0."""
    if steps < 1:
        raise ValueError("need at least one step, got %d" % steps)
    t = t0 + (t1 - t0) * np.linspace(0.0, 1.0, steps + 1) ** power
    t[0], t[-1] = t0, t1
    return t


def uniform_times(t0, t1, dt):
    """Times t0, t0 + dt, ... up to t1, the last step shortened to end at t1."""
    steps = max(1, int(math.ceil((t1 - t0) / dt - 1e-9)))
    return np.minimum(t0 + dt * np.arange(steps + 1), t1)


def saved_steps(steps, save_every):
    """Indices of the saved steps: every save_every-th (0: about 100 snapshots), and the last."""
    every = save_every or max(1, steps // 100)
    return np.array(sorted(set(range(0, steps + 1, every)) | {steps}))


# ---------------------------------------------------------------------------
# The temperature path
# ---------------------------------------------------------------------------

class TemperaturePath:
    """Piecewise-linear temperature through (time s, temperature K) points."""

    def __init__(self, times, temps):
        self.times = np.asarray(times, dtype=float)
        self.temps = np.asarray(temps, dtype=float)

    def __call__(self, t):
        return np.interp(t, self.times, self.temps)

    @property
    def start(self):
        """Time of the first point, s."""
        return float(self.times[0])

    @property
    def end(self):
        """Time of the last point, s."""
        return float(self.times[-1])

    @property
    def drop(self):
        """Start temperature minus the lowest temperature of the path."""
        return float(self.temps[0] - self.temps.min())

    def describe(self):
        """The points as text, times in days."""
        return ", ".join("%g d: %g K" % (t / DAY, T) for t, T in zip(self.times, self.temps))


def read_path_file(path):
    """[[days, K], ...] from a CSV file with the header time_days,T_K.

    Raises DataError naming the file, the row (the file's line) and the column.
    """
    try:
        with open(path, newline="") as fh:
            rows = list(csv.reader(fh))
    except OSError as e:
        raise DataError("path file %s: %s" % (path, e.strerror or e)) from None
    header = [c.strip() for c in rows[0]] if rows else []
    if header != ["time_days", "T_K"]:
        raise DataError("path file %s, row 1: expected the header time_days,T_K, got %s"
                        % (path, ",".join(header) or "nothing"))
    points = []
    for line, row in enumerate(rows[1:], start=2):
        if not row or all(not c.strip() for c in row):
            continue
        if len(row) != 2:
            raise DataError("path file %s, row %d: expected 2 columns (time_days,T_K), got %d" % (path, line, len(row)))
        values = []
        for col, cell in zip(("time_days", "T_K"), row):
            try:
                v = float(cell)
            except ValueError:
                raise DataError("path file %s, row %d, column %s: %r is not a number"
                                % (path, line, col, cell.strip())) from None
            if not math.isfinite(v):
                raise DataError("path file %s, row %d, column %s: %r is not finite" % (path, line, col, cell.strip()))
            values.append(v)
        if values[1] <= 0.0:
            raise DataError("path file %s, row %d, column T_K: %r; temperatures must be > 0 K"
                            % (path, line, values[1]))
        if points and values[0] <= points[-1][0]:
            raise DataError("path file %s, row %d, column time_days: %r; times must increase (previous %r)"
                            % (path, line, values[0], points[-1][0]))
        points.append(values)
    if len(points) < 2:
        raise DataError("path file %s: a path needs at least two rows of data, got %d" % (path, len(points)))
    return points


def path_points(cfg):
    """The config's path as [[days, K], ...], before the offset."""
    kind = cfg["path.kind"]
    if kind == "hold-cool":
        start, hold, end = cfg["path.start_K"], cfg["path.hold_days"], cfg["path.duration_days"]
        last = start - cfg["path.cooling_rate_K_per_day"] * (end - hold)
        points = [[0.0, start]] + ([[hold, start]] if hold > 0.0 else []) + [[end, last]]
        return points
    if cfg["path.file"]:
        points = read_path_file(cfg["path.file"])
        check_offset(cfg["path.offset"], [T for _, T in points])
        return points
    return cfg["path.points"]


def make_path(cfg):
    """The TemperaturePath of the config (times in s), without the offset."""
    points = path_points(cfg)
    return TemperaturePath([p[0] * DAY for p in points], [p[1] for p in points])


# ---------------------------------------------------------------------------
# Laws of the main species
# ---------------------------------------------------------------------------

@dataclass(frozen=True)
class MainLaws:
    """Diffusivity (m^2/s) and saturation (relative to the initial melt) of the main species."""

    D0: float
    Ea: float
    bw: float
    Cref: float
    Tref: float
    Hs: float

    @classmethod
    def from_config(cls, cfg):
        """The laws of a config's [main] section."""
        return cls(cfg["main.D0"], cfg["main.Ea"], cfg["main.water_factor"], cfg["main.Cref"],
                   cfg["main.Tref"], cfg["main.Hs"])

    def D(self, T, x):
        """Diffusivity, m^2/s, at T (K) and water x (wt%)."""
        return self.D0 * math.exp(self.bw * x) * math.exp(-self.Ea / (RG * T))

    def dD(self, T, x):
        """d D / d T, m^2/(s K)."""
        return self.D(T, x) * self.Ea / (RG * T * T)

    def Csat(self, T):
        """Saturation at T (K), relative to the initial melt."""
        return self.Cref * math.exp(-(self.Hs / RG) * (1.0 / T - 1.0 / self.Tref))

    def dCsat(self, T):
        """d Csat / d T, 1/K."""
        return self.Csat(T) * self.Hs / (RG * T * T)


# ---------------------------------------------------------------------------
# The model the engine steps
# ---------------------------------------------------------------------------

@dataclass
class Model:
    """Everything a run needs, as arrays; step k goes from times[k] to times[k + 1].

    Per step (length steps): the coefficients Cm, Dj (um^2/s), dXdt (um^3/s)
    and the temperature Thj (T[k + 1]); per parameter and step (P x steps)
    their derivatives dCm, dDj, ddXdt and alpha = dThj/dp. Kd and dKd
    (steps x species) are the front partition coefficients and their
    temperature derivatives at each step's temperature (for the crystal's
    zoning). The initial state is u0, R0, Xs0, trace0 (node x species) and
    the seed's composition; du0 and dseed are the derivatives of u0 and of
    the seed per parameter (None: zero), the others do not move with any.
    saved lists the step indices whose profiles are kept.
    """

    xi: np.ndarray
    times: np.ndarray
    T: np.ndarray
    Cm: np.ndarray
    Dj: np.ndarray
    dXdt: np.ndarray
    constants: dict
    u0: np.ndarray
    R0: float
    Xs0: float
    saved: np.ndarray
    trace0: np.ndarray = None
    seed: np.ndarray = None
    Kd: np.ndarray = None
    dKd: np.ndarray = None
    parameters: tuple = ()
    dCm: np.ndarray = None
    dDj: np.ndarray = None
    ddXdt: np.ndarray = None
    alpha: np.ndarray = None
    du0: np.ndarray = None      # P x node: derivative of the initial main profile
    dseed: np.ndarray = None    # P x species: derivative of the seed's composition
    tol: float = 1e-12
    maxiter: int = 25
    species: tuple = ()
    pset: object = None
    # Per parameter: the relative change of each step's length and of the
    # front velocity at fixed profile (P x steps), the direct derivatives of
    # the trace species' diffusivities (m^2/s) and partition coefficients
    # at each step (P x steps x species, None for a parameter that does not
    # move them directly).
    dtime: np.ndarray = None
    dV: np.ndarray = None
    dtraceD: list = None
    dtraceK: list = None
    # Property tables already made for this model (see property_table).
    _tables: dict = field(default_factory=dict, init=False, repr=False, compare=False)

    @property
    def steps(self):
        """Number of time steps."""
        return len(self.times) - 1

    def property_table(self, name, ntr):
        """The property set's `name` at every step's temperature, [step,
        species], in the set's units: "TraceDiff" or "DTraceDiff" (m^2/s,
        m^2/(s K); at the melt's water too), "Kdd" or "DKdd".

        The function is looked up on the set's module, as the kernels look it
        up on the module bound to movifront.mp, and called with Python floats,
        once per distinct temperature (a hold repeats one for many steps);
        the table is made once per model, for the engines and the health
        checks alike.
        """
        key = (name, ntr)
        if key not in self._tables:
            water = float(self.constants["XH2O"])
            temps, which = np.unique(self.T[1:], return_inverse=True)
            fn = getattr(self.pset.module, name)
            rows = np.empty((len(temps), ntr))
            for i, T in enumerate(temps):
                args = (float(T),) if name in ("Kdd", "DKdd") else (float(T), water)
                a = np.asarray(fn(*args), dtype=np.float64)
                if a.ndim != 1 or len(a) < ntr:
                    raise PropertySetError("property set %s: %s(%s) returned %s values; expected %d, one "
                                           "per trace species" % (self.pset.name, name, ", ".join(map(repr, args)),
                                                                  "shape %s" % (a.shape,), ntr))
                rows[i] = a[:ntr]
            self._tables[key] = rows[which.ravel()]
        return self._tables[key]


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
    loss_rate: np.ndarray   # d X / dt per unit cell_loss, um^3/s
    Cs0: float = None       # saturation at the first temperature (the initial state's)
    T0: float = None        # the first temperature, K
    times: np.ndarray = None  # all step times, s
    rate: np.ndarray = None   # d X / dt of the steps, um^3/s
    X_scale: float = 0.0      # X at the lowest temperature, cell_loss R0^3, um^3


# How each sensitivity parameter moves a run: a function of the StepTable
# returning the direct partial derivatives (arrays over the steps) of the
# step's temperature "T" and of the coefficients "Cm", "Dj", "dXdt" at fixed
# temperature, and (numbers) of the first temperature "T0" and of the
# saturation there at fixed temperature "Cm0", which shape the initial state;
# missing entries are zero. The temperature's share reaches the coefficients
# through their laws (step_derivatives), and the trace kernels through alpha.
# A new parameter is one entry here and its unit from the schema.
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
    """The secant rate's change at fixed step lengths, from X's change at the step ends."""
    dt = s.t1 - s.t0
    return (dX[1:] - dX[:-1]) / dt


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


config.SENSITIVITY_PARAMETERS = tuple(PARAMETERS)


def parameter_unit(key, pset=None):
    """The unit of a sensitivity parameter (that of its config field, or the
    one the property set gives its own parameter)."""
    if is_species_key(key):
        info = getattr(getattr(pset, "module", None), "PARAMETER_INFO", None) or {}
        entry = info.get(key.split(".", 1)[1])
        return entry[0] if entry else ""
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
            partial = PARAMETERS[key](table)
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


def make_step_times(cfg, path):
    """The step times of the config from the path's start to its end."""
    t0, t1 = path.start, path.end
    if cfg["time.dt"] > 0.0:
        return uniform_times(t0, t1, cfg["time.dt"])
    return make_times(t0, t1, cfg["time.steps"], cfg["time.power"])


def _per_species(cfg, key, value, ntr):
    if isinstance(value, list):
        if len(value) != ntr:
            raise ConfigError("%s = %s: expected one value or %d (one per trace species), got %d"
                              % (key, value, ntr, len(value)))
        return np.array(value, dtype=float)
    return np.full(ntr, float(value))


def growth_law(cfg, T0):
    """(lambda, D, virtual age, Cm) of a seed growing at temperature T0 from the config's melt.

    lambda and the age (of the similarity solution whose front sits at the
    seed radius, s) are None when the melt is not supersaturated at T0; D in
    um^2/s, Cm the saturation there.
    """
    laws = MainLaws.from_config(cfg)
    D = laws.D(T0, cfg["melt.water"]) / DSCALE
    Cm = laws.Csat(T0)
    k = 2.0 * (cfg["main.initial"] - Cm) / (cfg["main.Czirc"] - Cm)
    if not 0.0 < k < 2.0:
        return None, D, None, Cm
    lam = growth_constant(k)
    return lam, D, (cfg["geometry.seed_radius"] / lam) ** 2 / D, Cm


def build(cfg, pset):
    """The Model of a validated config with its (checked) property set."""
    if pset is not None:
        from .parameters import configured
        pset = configured(pset, cfg)
    path = make_path(cfg)
    offset = cfg["path.offset"]
    laws = MainLaws.from_config(cfg)
    water = cfg["melt.water"]
    xi = make_grid(cfg["grid.n"], cfg["grid.law"], cfg["grid.power"])
    times = make_step_times(cfg, path)
    steps = len(times) - 1
    T = path(times) + offset
    # Other phases: X(t) = cell_loss R0^3 (T(0) - T(t)) / drop, taken at the step ends (secant rate).
    R0, Xs0 = cfg["geometry.cell_radius"], cfg["geometry.seed_radius"]
    drop = path.drop
    base = path(times)
    if drop == 0.0:
        unit_X = np.zeros(len(times))
        X = unit_X
    else:
        X = cfg["geometry.cell_loss"] * R0 ** 3 * (path.temps[0] - base) / drop
        unit_X = R0 ** 3 * (path.temps[0] - base) / drop
    dt = np.diff(times)
    Tstep = T[1:]
    D = np.array([laws.D(t, water) / DSCALE for t in Tstep])
    Cs = np.array([laws.Csat(t) for t in Tstep])
    rate = (X[1:] - X[:-1]) / dt
    # Initial state: the similarity profile of the first temperature around the seed.
    Czirc, Cinf = cfg["main.Czirc"], cfg["main.initial"]
    T0 = float(T[0])
    lam, D0, age, Cm0 = growth_law(cfg, T0)
    r = Xs0 + xi * (R0 - Xs0)
    parameters = tuple(cfg["sensitivity.parameters"])
    du0_dCz = np.zeros(len(r))
    if lam is not None:
        u0 = similarity_profile(r, age, D0, Cinf, Cm0, lam)
        du0_dCm = similarity_profile_slope(r / Xs0, Cinf, Cm0, Czirc, lam)
        if "main.Czirc" in parameters:
            du0_dCz = similarity_profile_slope(r / Xs0, Cinf, Cm0, Czirc, lam, wrt="Czirc")
            du0_dCz[0] = 0.0
    else:
        u0 = np.full(len(r), float(Cinf))
        du0_dCm = np.zeros(len(r))
    u0[0] = Cm0
    du0_dCm[0] = 1.0

    table = StepTable(cfg, laws, water, times[:-1], times[1:], Tstep, D, Cs, (unit_X[1:] - unit_X[:-1]) / dt, Cm0,
                      T0=T0, times=times, rate=rate, X_scale=cfg["geometry.cell_loss"] * R0 ** 3)
    stretch = {}
    dCm, dDj, ddXdt, alpha, dCm0, dT0 = step_derivatives(table, parameters, T0, stretch)

    model = Model(xi=xi, times=times, T=T, Cm=Cs, Dj=D, dXdt=rate,
                  constants={"Czirc": Czirc, "kpl": cfg["main.kpl"], "XH2O": water, "Dscale": DSCALE},
                  u0=u0, R0=R0, Xs0=Xs0, saved=saved_steps(steps, cfg["output.save_every"]),
                  parameters=parameters, dCm=dCm, dDj=dDj, ddXdt=ddXdt, alpha=alpha,
                  du0=np.outer(dCm0, du0_dCm) + np.outer(stretch["Cz0"], du0_dCz),
                  tol=cfg["solver.tol"], maxiter=cfg["solver.maxiter"], pset=pset)
    if parameters:
        model.dtime, model.dV = stretch["time"], stretch["V"]
    if pset is not None:
        ntr = len(pset.species)
        model.species = tuple(pset.species)
        initial = _per_species(cfg, "trace.initial", cfg["trace.initial"], ntr)
        model.trace0 = np.ones((len(xi), ntr)) * initial
        Kd0 = np.asarray(pset.Kdd(T0), dtype=float)[:ntr]
        seed = cfg["trace.seed"]
        if seed == []:
            model.seed = Kd0 * initial
            model.dseed = np.outer(dT0, np.asarray(pset.DKdd(T0), dtype=float)[:ntr] * initial)
        else:
            model.seed = _per_species(cfg, "trace.seed", seed, ntr)
        model.Kd = model.property_table("Kdd", ntr)
        if parameters:
            model.dKd = model.property_table("DKdd", ntr)
            from .parameters import species_derivatives
            model.dtraceD, model.dtraceK = species_derivatives(pset, parameters, table, model.dtime, ntr)
            if seed == []:
                from .parameters import seed_tangent
                model.dseed = model.dseed + seed_tangent(pset, parameters, T0, water, initial, ntr)
    return model


def constant_model(xi, times, u0, R0, Xs0, Cm, Dj, Czirc, kpl=0.0, dXdt=0.0, Thj=1000.0, xh2o=3.0,
                   tol=1e-12, maxiter=25, save_every=1):
    """A Model of fixed coefficients and no trace species (validation problems)."""
    steps = len(times) - 1
    return Model(xi=np.asarray(xi, dtype=float), times=np.asarray(times, dtype=float),
                 T=np.full(steps + 1, float(Thj)), Cm=np.full(steps, float(Cm)), Dj=np.full(steps, float(Dj)),
                 dXdt=np.full(steps, float(dXdt)),
                 constants={"Czirc": Czirc, "kpl": kpl, "XH2O": xh2o, "Dscale": DSCALE},
                 u0=np.asarray(u0, dtype=float), R0=float(R0), Xs0=float(Xs0),
                 saved=saved_steps(steps, save_every), tol=tol, maxiter=maxiter)
