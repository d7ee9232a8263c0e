"""Driver of the moving-boundary model: a crystal growing in a shell of melt.

A spherical crystal of radius Xs sits at the centre of a melt cell of radius
R. The main species diffuses in the melt shell Xs < r < R; at the crystal
face the melt is held at the saturation value Cm(T) and the face advances by
the interface balance (Cm - Czirc) * dXs/dt = -Dj * du/dr. The outer radius
moves so that R^3 + X stays constant while a volume X of other phases grows
at the rate dXdt. Trace species diffuse in the same shell and partition at
the moving crystal face with coefficients Kd(T) from the property module.

Everything numerical is done by the five movifront kernels; this module only
chains them:

* ``newton_step`` - one backward-Euler step of the main species. functionF
  gives the system A(u1) u = sm(u1), which depends on the unknown profile
  only through u[1] (the inner boundary velocity); jacobianF's "5u" entries
  give that dependence, so the Newton matrix is tridiagonal plus one column
  and is solved with two tridiagonal solves and a rank-one correction.
* ``main_tangent`` - forward sensitivity of that step, from jacobianF's
  parameter keys, carried to the boundary velocities and radii.
* the trace step (functionFTr, or derivativeFTr with sensitivity) on the
  end-of-step geometry.
* ``run`` - the whole time loop over a scenario (``CoolingScenario`` for
  the example, ``ConstantScenario`` for fixed coefficients).
* ``budgets`` - content of crystal plus melt over a run, a check of it.
* ``growth_benchmark`` - the similarity solution of a sphere growing from
  a supersaturated melt, run and compared.

Units of the example: length in micrometres, time in seconds, temperature
in K; diffusivities are computed in m^2/s and divided by Dscale = 1e-12, so
the kernels see um^2/s. Concentrations of the main species are relative to
the initial melt, trace species are relative to their initial melt value.
"""
import math
from dataclasses import dataclass, field, replace

import numpy as np

import movifront

#: Gas constant, J/(mol K).
RG = 8.314462618
DAY = 86400.0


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


# ---------------------------------------------------------------------------
# Linear algebra over thomas_vecteurs
# ---------------------------------------------------------------------------

def solve_tridiagonal(lower, diag, upper, rhs):
    """x with lower[i] x[i-1] + diag[i] x[i] + upper[i] x[i+1] = rhs[i]."""
    x, _ = movifront.thomas_vecteurs(lower, diag, upper, rhs)
    return np.array(x)


def tridiagonal_product(lower, diag, upper, x):
    """The tridiagonal matrix (same row convention) times x."""
    y = diag * x
    y[:-1] += upper[:-1] * x[1:]
    y[1:] += lower[1:] * x[:-1]
    return y


class BorderedSystem:
    """The matrix A + c e_j^T: tridiagonal A plus the column c at index j.

    Solved by Sherman-Morrison: with z = A^-1 c (computed once) and
    y = A^-1 b, the solution is y - z y[j] / (1 + z[j]).
    """

    def __init__(self, lower, diag, upper, column, j):
        self.lower = np.asarray(lower, dtype=float)
        self.diag = np.asarray(diag, dtype=float)
        self.upper = np.asarray(upper, dtype=float)
        self.j = j
        self.z = solve_tridiagonal(self.lower, self.diag, self.upper, np.asarray(column, dtype=float))
        self.denominator = 1.0 + self.z[j]
        if self.denominator == 0.0:
            raise ZeroDivisionError("singular bordered system (1 + z[j] = 0)")

    def solve(self, rhs):
        y = solve_tridiagonal(self.lower, self.diag, self.upper, np.asarray(rhs, dtype=float))
        return y - self.z * (y[self.j] / self.denominator)


# ---------------------------------------------------------------------------
# Main species: Newton step and its tangent
# ---------------------------------------------------------------------------

class NewtonError(RuntimeError):
    """The Newton iteration of a main-species step did not converge."""


@dataclass
class MainStep:
    """A converged main-species step and what its tangent needs."""

    u: np.ndarray          # end-of-step profile
    Vk: float              # inner boundary velocity
    Wk: float              # outer boundary velocity
    R: float               # end-of-step outer radius, R0 + dt Wk
    Xs: float              # end-of-step inner radius, Xs0 + dt Vk
    iterations: int        # Newton updates made
    dt: float
    jac: tuple             # jacobianF at the converged u
    matrix: BorderedSystem  # Newton matrix at the converged u


def newton_step(xi, ujm, R0, Xs0, dt, gamma, constants, guess=None, tol=1e-12, maxiter=25):
    """Advance the main species by one step of length dt.

    Newton on G(u) = A(u[1]) u - sm(u[1]) = 0. The Jacobian is A plus the
    column dG/du[1] = (dA/du[1]) u - dsm/du[1], from jacobianF's "5u"
    entries. The iteration stops after the update whose largest entry is
    at most tol times the largest |u|; functionF and jacobianF are then
    evaluated once more at the final u, so the returned velocities, radii
    and Jacobian all belong to it.
    """
    u = np.array(ujm if guess is None else guess, dtype=float)
    u[0] = float(gamma["Cm"])
    last = None
    iterations = 0
    while True:
        Vk, Wk, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants)
        upper, lower, diag, sm = (np.asarray(a) for a in (upper, lower, diag, sm))
        jac = movifront.jacobianF(gamma, ujm, Vk, Wk, u, R0, Xs0, xi, dt, constants)
        _, _, DU, DL, DD, DS = jac
        column = tridiagonal_product(DL["5u"], DD["5u"], DU["5u"], u) - DS["5u"]
        matrix = BorderedSystem(lower, diag, upper, column, 1)
        if last is not None and last <= tol * np.max(np.abs(u)):
            break
        if iterations == maxiter:
            raise NewtonError("main-species step did not converge in %d iterations (last update %.3e)"
                              % (maxiter, last))
        residual = tridiagonal_product(lower, diag, upper, u) - sm
        du = matrix.solve(residual)
        u = u - du
        last = np.max(np.abs(du))
        if not np.isfinite(last):
            raise NewtonError("main-species step diverged (non-finite update)")
        iterations += 1
    return MainStep(u=u, Vk=Vk, Wk=Wk, R=R0 + dt * Wk, Xs=Xs0 + dt * Vk, iterations=iterations,
                    dt=dt, jac=jac, matrix=matrix)


@dataclass
class MainTangent:
    du: np.ndarray
    dVk: float
    dWk: float
    dR: float
    dXs: float


def main_tangent(step, dujm, dR0, dXs0, dgamma):
    """Tangent of a converged step.

    dujm, dR0, dXs0 are the derivatives of the start-of-step state and
    dgamma = {"Cm", "Dj", "dXdt"} those of the step's coefficients, all
    with respect to one parameter. Differentiating G(u; p) = 0 gives
    J du = sum_k (dsm/dk - (dA/dk) u) dk + (dsm/dujm) dujm, with the same
    Newton matrix J as the step.
    """
    DFV, DFW, DU, DL, DD, DS = step.jac
    u = step.u
    dCm, dDj, ddX = float(dgamma["Cm"]), float(dgamma["Dj"]), float(dgamma["dXdt"])
    rhs = DS["2ujm"] * np.asarray(dujm, dtype=float)
    for key, dk in (("1Cm", dCm), ("1Dj", dDj), ("1dX", ddX), ("6R", dR0), ("6Xs", dXs0)):
        if dk != 0.0:
            rhs = rhs + dk * (DS[key] - tridiagonal_product(DL[key], DD[key], DU[key], u))
    du = step.matrix.solve(rhs)
    dVk = (DFV["1Cm"] * dCm + DFV["1Dj"] * dDj + DFV["5u"] * du[1]
           + DFV["6R"] * dR0 + DFV["6Xs"] * dXs0)
    dWk = DFW["1dX"] * ddX + DFW["6R"] * dR0
    return MainTangent(du=du, dVk=dVk, dWk=dWk, dR=dR0 + step.dt * dWk, dXs=dXs0 + step.dt * dVk)


# ---------------------------------------------------------------------------
# Scenarios: per-step coefficients and their derivatives
# ---------------------------------------------------------------------------

@dataclass
class Coefficients:
    """What one step needs: gamma, the temperature, and their derivatives."""

    gamma: dict
    Thj: float
    dgamma: dict = field(default_factory=lambda: {"Cm": 0.0, "Dj": 0.0, "dXdt": 0.0})
    alphaj: float = 0.0


@dataclass
class ConstantScenario:
    """Fixed coefficients (no sensitivity parameter): benchmarks and tests."""

    Cm: float
    Dj: float
    Czirc: float
    kpl: float = 0.0
    dXdt: float = 0.0
    Thj: float = 1000.0
    xh2o: float = 3.0
    dscale: float = 1e-12
    PARAMETERS = {}

    @property
    def constants(self):
        return {"Czirc": self.Czirc, "kpl": self.kpl, "XH2O": self.xh2o, "Dscale": self.dscale}

    def temperature(self, t):
        return self.Thj

    def coefficients(self, t0, t1, parameter=None):
        if parameter is not None:
            raise ValueError("a constant scenario has no parameters")
        return Coefficients({"Cm": self.Cm, "Dj": self.Dj, "dXdt": self.dXdt}, self.Thj)


@dataclass
class MainSpecies:
    """Laws of the main species in the melt.

    Diffusivity D(T, x) = D0 exp(b x) exp(-Ea / (Rg T)) in m^2/s (x: water,
    wt%); saturation Csat(T) = Cref exp(-(Hs / Rg) (1/T - 1/Tref)), relative
    to the initial melt, so a melt at Cref is saturated at Tref and becomes
    supersaturated on cooling below it.
    """

    Czirc: float = 100.0    # concentration in the crystal
    kpl: float = 0.0        # partition coefficient at the outer boundary
    D0: float = 1.3e-3      # m^2/s
    Ea: float = 200.0e3     # J/mol
    bw: float = 0.3         # 1/wt%
    Cref: float = 1.0
    Tref: float = 1150.0    # K
    Hs: float = 100.0e3     # J/mol

    def D(self, T, x):
        return self.D0 * math.exp(self.bw * x) * math.exp(-self.Ea / (RG * T))

    def dD(self, T, x):
        return self.D(T, x) * self.Ea / (RG * T * T)

    def Csat(self, T):
        return self.Cref * math.exp(-(self.Hs / RG) * (1.0 / T - 1.0 / self.Tref))

    def dCsat(self, T):
        return self.Csat(T) * self.Hs / (RG * T * T)


class TemperaturePath:
    """Piecewise-linear temperature T(t) through (time s, temperature K) points."""

    def __init__(self, points):
        pts = sorted((float(t), float(T)) for t, T in points)
        if not pts:
            raise ValueError("a temperature path needs at least one point")
        self.times = np.array([p[0] for p in pts])
        self.temps = np.array([p[1] for p in pts])
        if np.any(np.diff(self.times) <= 0.0):
            raise ValueError("temperature path times must be distinct")
        if np.any(self.temps <= 0.0):
            raise ValueError("temperatures must be positive (K)")

    @classmethod
    def parse(cls, text):
        """From "t:T,t:T,..." with t in days and T in K."""
        points = []
        for item in text.split(","):
            try:
                t, T = item.split(":")
                points.append((float(t) * DAY, float(T)))
            except ValueError:
                raise ValueError("bad temperature path point %r (want days:kelvin)" % item) from None
        return cls(points)

    def __call__(self, t):
        return float(np.interp(t, self.times, self.temps))

    @property
    def start(self):
        return float(self.times[0])

    @property
    def end(self):
        return float(self.times[-1])

    @property
    def drop(self):
        """Start temperature minus the lowest temperature of the path."""
        return float(self.temps[0] - self.temps.min())

    def describe(self):
        return ", ".join("%g d: %g K" % (t / DAY, T) for t, T in zip(self.times, self.temps))


DEFAULT_PATH = TemperaturePath([(0.0, 1100.0), (1.5 * DAY, 1100.0), (10.0 * DAY, 1000.0)])


@dataclass
class CoolingScenario:
    """A seed crystal in a melt cell, quenched to a hold and then cooled.

    The melt starts at Cinf = 1 (saturated at MainSpecies.Tref) around a seed
    of radius Xs_init in a cell of radius R_init, with the similarity profile
    of the first temperature of the path: the front starts as the similarity
    law says and leaves it when the depletion reaches the cell wall or the
    temperature changes. Other phases crystallise at the outer boundary as the
    melt cools: their volume X grows linearly with the temperature drop to
    cell_loss * R_init^3 at the lowest temperature of the path.

    The sensitivity parameters (PARAMETERS) are the fields T_offset (K added
    to the whole path), D_factor (main diffusivity), Csat_factor (saturation)
    and shrink_factor (volume of the other phases). The initial state is
    data: it is built from the base path and does not move with them.
    """

    main: MainSpecies = field(default_factory=MainSpecies)
    path: TemperaturePath = DEFAULT_PATH
    Xs_init: float = 2.0        # um
    R_init: float = 250.0       # um
    Cinf: float = 1.0
    xh2o: float = 3.0           # wt%
    dscale: float = 1e-12       # m^2/s per um^2/s
    cell_loss: float = 0.3
    T_offset: float = 0.0
    D_factor: float = 1.0
    Csat_factor: float = 1.0
    shrink_factor: float = 1.0

    PARAMETERS = {"T": "T_offset", "Dmain": "D_factor", "Csat": "Csat_factor", "shrink": "shrink_factor"}

    @property
    def constants(self):
        return {"Czirc": self.main.Czirc, "kpl": self.main.kpl, "XH2O": self.xh2o, "Dscale": self.dscale}

    def perturbed(self, parameter, delta):
        """A copy with the named parameter moved by delta."""
        name = self.PARAMETERS[parameter]
        return replace(self, **{name: getattr(self, name) + delta})

    def _other_phases(self, t):
        drop = self.path.drop
        if drop == 0.0:
            return 0.0
        return self.cell_loss * self.R_init ** 3 * (self.path.temps[0] - self.path(t)) / drop

    def temperature(self, t):
        return self.path(t) + self.T_offset

    def coefficients(self, t0, t1, parameter=None):
        """Coefficients of the step t0 -> t1, taken at t1 (backward Euler).

        dXdt is the secant rate of X over the step, so X reaches each
        point of the path with the value its law gives there.
        """
        T = self.path(t1) + self.T_offset
        D = self.main.D(T, self.xh2o) / self.dscale
        Cs = self.main.Csat(T)
        rate = (self._other_phases(t1) - self._other_phases(t0)) / (t1 - t0)
        gamma = {"Cm": self.Csat_factor * Cs, "Dj": self.D_factor * D, "dXdt": self.shrink_factor * rate}
        d = {"Cm": 0.0, "Dj": 0.0, "dXdt": 0.0}
        alpha = 0.0
        if parameter == "T":
            d["Cm"] = self.Csat_factor * self.main.dCsat(T)
            d["Dj"] = self.D_factor * self.main.dD(T, self.xh2o) / self.dscale
            alpha = 1.0
        elif parameter == "Dmain":
            d["Dj"] = D
        elif parameter == "Csat":
            d["Cm"] = Cs
        elif parameter == "shrink":
            d["dXdt"] = rate
        elif parameter is not None:
            raise ValueError("unknown parameter %r (choose from %s)" % (parameter, ", ".join(self.PARAMETERS)))
        return Coefficients(gamma, T, d, alpha)

    def hold_growth(self):
        """(lambda, D, Cm) of the similarity law at the path's first temperature.

        lambda is None when the melt is not supersaturated there (no growth law).
        """
        T = self.path.temps[0]
        D = self.main.D(T, self.xh2o) / self.dscale
        Cm = self.main.Csat(T)
        k = 2.0 * (self.Cinf - Cm) / (self.main.Czirc - Cm)
        return (growth_constant(k) if 0.0 < k < 2.0 else None), D, Cm

    def virtual_age(self):
        """Age of the similarity solution whose front sits at Xs_init (None without one)."""
        lam, D, _ = self.hold_growth()
        return None if lam is None else (self.Xs_init / lam) ** 2 / D

    def initial_state(self, xi, ntr):
        """Similarity profile around the seed, or a uniform melt at Cinf when
        the first temperature gives no growth law."""
        lam, D, Cm = self.hold_growth()
        r = self.Xs_init + np.asarray(xi) * (self.R_init - self.Xs_init)
        if lam is None:
            u = np.full(len(r), float(self.Cinf))
        else:
            u = similarity_profile(r, self.virtual_age(), D, self.Cinf, Cm, lam)
        u[0] = Cm
        return State(u=u, R=self.R_init, Xs=self.Xs_init, trace=np.ones((len(xi), ntr)))


# ---------------------------------------------------------------------------
# The time loop
# ---------------------------------------------------------------------------

@dataclass
class State:
    u: np.ndarray
    R: float
    Xs: float
    trace: np.ndarray = None


@dataclass
class RunResult:
    """Time series of a run; profiles at the saved steps only."""

    xi: np.ndarray
    t: np.ndarray
    T: np.ndarray
    Xs: np.ndarray
    R: np.ndarray
    V: np.ndarray
    W: np.ndarray
    iterations: np.ndarray
    saved: np.ndarray               # step indices of the saved profiles
    u: np.ndarray                   # [saved, node]
    trace: np.ndarray               # [saved, node, species] (or None)
    parameter: str = None
    dXs: np.ndarray = None
    dR: np.ndarray = None
    dV: np.ndarray = None
    dW: np.ndarray = None
    du: np.ndarray = None
    dtrace: np.ndarray = None
    species: tuple = ()
    rim: np.ndarray = None          # [step, species]: Kd * melt value at the front, grown in that step

    def arrays(self):
        """The result as a dict of arrays, as np.savez_compressed stores it."""
        out = {}
        for name in ("xi", "t", "T", "Xs", "R", "V", "W", "iterations", "saved", "u", "trace",
                     "dXs", "dR", "dV", "dW", "du", "dtrace", "rim"):
            value = getattr(self, name)
            if value is not None:
                out[name] = np.asarray(value)
        out["species"] = np.array(self.species, dtype=str)
        out["parameter"] = np.array("" if self.parameter is None else self.parameter)
        return out


def species_names(ntr):
    names = getattr(movifront.mp, "SPECIES", None)
    if names is None or len(names) < ntr:
        return tuple("trace%d" % k for k in range(ntr))
    return tuple(names[:ntr])


def run(scenario, xi, times, state, parameter=None, tol=1e-12, maxiter=25, save_every=1, progress=None):
    """Advance state through the times t[0] < t[1] < ... with scenario's coefficients.

    parameter names the sensitivity to carry along (one of
    scenario.PARAMETERS) or None. The trace species are stepped when
    state.trace is an array [node, species]. progress(k, steps, t, Xs) is
    called after every step when given.
    """
    xi = np.asarray(xi, dtype=float)
    times = np.asarray(times, dtype=float)
    steps = len(times) - 1
    n = len(xi)
    constants = scenario.constants
    u = np.array(state.u, dtype=float)
    R, Xs = float(state.R), float(state.Xs)
    trace = None if state.trace is None else np.array(state.trace, dtype=float)
    sens = parameter is not None
    # The initial state is data: its tangent is zero.
    du = np.zeros(n)
    dR = dXs = 0.0
    dtrace = None if trace is None else np.zeros_like(trace)

    rec = {name: np.full(steps + 1, np.nan) for name in ("T", "Xs", "R", "V", "W", "dXs", "dR", "dV", "dW")}
    rec["Xs"][0], rec["R"][0] = Xs, R
    rec["dXs"][0], rec["dR"][0] = 0.0, 0.0
    rec["T"][0] = scenario.temperature(times[0])
    iterations = np.zeros(steps, dtype=int)
    saved = sorted(set(range(0, steps + 1, max(1, int(save_every)))) | {steps})
    slot = {k: i for i, k in enumerate(saved)}
    U = np.zeros((len(saved), n))
    U[0] = u
    TR = None if trace is None else np.zeros((len(saved),) + trace.shape)
    dU = np.zeros((len(saved), n)) if sens else None
    dTR = np.zeros((len(saved),) + trace.shape) if (sens and trace is not None) else None
    if TR is not None:
        TR[0] = trace
    rim = None if trace is None else np.full((steps + 1, trace.shape[1]), np.nan)

    for k in range(steps):
        t0, t1 = times[k], times[k + 1]
        dt = t1 - t0
        c = scenario.coefficients(t0, t1, parameter)
        try:
            step = newton_step(xi, u, R, Xs, dt, c.gamma, constants, guess=u, tol=tol, maxiter=maxiter)
        except NewtonError as e:
            raise NewtonError("%s, step %d to t = %g (from Xs = %g, R = %g)" % (e, k + 1, t1, Xs, R)) from None
        if not 0.0 < step.Xs < step.R:
            raise RuntimeError("the shell closed at t = %g (Xs = %g, R = %g): the crystal dissolved or the "
                               "cell collapsed; shorten the time steps or change the path" % (t1, step.Xs, step.R))
        iterations[k] = step.iterations
        if sens:
            tan = main_tangent(step, du, dR, dXs, c.dgamma)
        if trace is not None:
            if sens:
                new, dnew = movifront.derivativeFTr(xi, step.Vk, step.Wk, tan.dVk, tan.dWk, trace, dtrace,
                                                    step.Xs, tan.dXs, step.R, tan.dR, dt, c.Thj, c.alphaj,
                                                    constants)
                trace, dtrace = np.array(new), np.array(dnew)
            else:
                trace = np.array(movifront.functionFTr(xi, step.Vk, step.Wk, trace, step.Xs, step.R, dt,
                                                       c.Thj, constants))
        if trace is not None:
            # What the crystal grows from in this step: the front partition.
            rim[k + 1] = np.asarray(movifront.mp.Kdd(c.Thj))[: trace.shape[1]] * trace[0]
        u, R, Xs = step.u, step.R, step.Xs
        rec["T"][k + 1], rec["Xs"][k + 1], rec["R"][k + 1] = c.Thj, Xs, R
        rec["V"][k + 1], rec["W"][k + 1] = step.Vk, step.Wk
        if sens:
            du, dR, dXs = tan.du, tan.dR, tan.dXs
            rec["dXs"][k + 1], rec["dR"][k + 1] = dXs, dR
            rec["dV"][k + 1], rec["dW"][k + 1] = tan.dVk, tan.dWk
        if k + 1 in slot:
            i = slot[k + 1]
            U[i] = u
            if TR is not None:
                TR[i] = trace
            if sens:
                dU[i] = du
                if dTR is not None:
                    dTR[i] = dtrace
        if progress is not None:
            progress(k + 1, steps, t1, Xs)

    result = RunResult(xi=xi, t=times, T=rec["T"], Xs=rec["Xs"], R=rec["R"], V=rec["V"], W=rec["W"],
                       iterations=iterations, saved=np.array(saved), u=U, trace=TR,
                       species=species_names(0 if trace is None else trace.shape[1]), rim=rim)
    if sens:
        result.parameter = parameter
        result.dXs, result.dR, result.dV, result.dW = rec["dXs"], rec["dR"], rec["dV"], rec["dW"]
        result.du, result.dtrace = dU, dTR
    return result


def _shell_integral(f, r):
    """Trapezoid rule for the integral of f r^2 dr over the grid radii r
    (f indexed [node] or [node, species])."""
    dr = np.diff(r)
    w = np.zeros_like(r)
    w[:-1] += 0.5 * dr
    w[1:] += 0.5 * dr
    return np.tensordot(w * r * r, f, axes=(0, 0))


def budgets(result, Czirc):
    """Content (per 4 pi) of crystal plus melt at the saved steps.

    Returns (main, trace): main[i] for the main species, trace[i, k] for the
    trace species (None without them). With kpl = 0 at the outer boundary
    nothing leaves the cell, so both stay constant up to the discretisation
    error: a check of a run. The crystal's trace content is summed from the
    rim compositions, each filling the shell the front swept in its step.
    """
    main = np.empty(len(result.saved))
    trace = None if result.trace is None else np.empty((len(result.saved), result.trace.shape[2]))
    swept = np.diff(result.Xs ** 3) / 3.0
    for i, s in enumerate(result.saved):
        r = result.Xs[s] + result.xi * (result.R[s] - result.Xs[s])
        main[i] = Czirc * result.Xs[s] ** 3 / 3.0 + _shell_integral(result.u[i], r)
        if trace is not None:
            crystal = np.nansum(result.rim[1:s + 1] * swept[:s, None], axis=0)
            trace[i] = crystal + _shell_integral(result.trace[i], r)
    return main, trace


# ---------------------------------------------------------------------------
# Benchmark: growth of a sphere from a supersaturated melt
# ---------------------------------------------------------------------------

def growth_benchmark(k, n=101, steps=200, law="ends", power=2.0, D=1.0, t0=1.0, t_end=4.0,
                     time_power=1.0, margin=8.0, tol=1e-12):
    """Run the similarity problem of supersaturation k from t0 to t_end.

    Cm = 0, Czirc = 1 and Cinf = k/2, so k = 2 (Cinf - Cm)/(Czirc - Cm).
    The run starts from the exact profile at t0 with the front at
    lambda sqrt(D t0); dXdt = 0 keeps the outer boundary, placed margin
    diffusion lengths sqrt(D t_end) beyond the final front, fixed.
    Returns (computed final front, exact final front, RunResult).
    """
    lam = growth_constant(k)
    Cm, Czirc, Cinf = 0.0, 1.0, 0.5 * k
    Xs0 = lam * math.sqrt(D * t0)
    R = lam * math.sqrt(D * t_end) + margin * math.sqrt(D * t_end)
    xi = make_grid(n, law, power)
    u0 = similarity_profile(Xs0 + xi * (R - Xs0), t0, D, Cinf, Cm, lam)
    u0[0] = Cm
    scenario = ConstantScenario(Cm=Cm, Dj=D, Czirc=Czirc)
    result = run(scenario, xi, make_times(t0, t_end, steps, time_power), State(u=u0, R=R, Xs=Xs0),
                 tol=tol, save_every=steps)
    return result.Xs[-1], lam * math.sqrt(D * t_end), result
