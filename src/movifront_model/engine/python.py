"""The Python engine: one backward-Euler step of the model, phase by phase,
and the loop; the readable account of what the native engine
(src/engine/engine.cpp, driven by engine.native) computes to the same bit.

No production module imports this file; ``engine.load("python")`` does when a
config asks for ``engine = "python"``. Each function and its C++ counterpart
(``movifront::engine::Engine``):

* ``solve_tridiagonal``, ``BorderedSystem`` - Engine::solve,
  Engine::solve_with_column, Engine::correct: functionF gives the system
  A(u1) u = sm(u1), which depends on the unknown profile only through u[1]
  (the inner boundary velocity); jacobianF's "5u" entries give that
  dependence, so the Newton matrix is tridiagonal plus one column, solved
  with two tridiagonal solves and a rank-one correction.
* ``newton_step`` - Engine::newton_step (with Engine::roundoff_floor and
  Engine::newton_failed; the test itself is engine.newton's): the main
  species.
* ``main_tangent`` - Engine::main_tangent and Engine::tangent_rhs: the
  forward sensitivity of that step to one parameter, from jacobianF's keys,
  carried to the boundary velocities and radii.
* ``trace_step`` - Engine::trace_step: the trace species on the
  end-of-step geometry (functionFTr; with sensitivities derivativeFTr once
  per parameter); in a step that dissolves the crystal (``Resorbing``,
  ``probe_coefficient``) Engine::resorb_step, with what the dissolved shell
  held from engine.zoning.released (Engine::release).
* ``step_start`` and ``FrontWidth`` - Engine::step_start and
  Engine::scheme_velocity: where a step's solve starts and its length
  (time.scheme: backward Euler, or BDF2 from the last two states).
* ``advance`` - Engine::advance: one whole step, the three above and the
  crystal's zoning (engine.zoning.grow and retreat; Engine::settle_zones).
* ``run_model`` and ``_loop`` - Engine::run, Engine::steps and
  Engine::record: the loop over the steps of a Model, recording the time
  series and the saved profiles (engine.records.Records).

The engine binds ``movifront.mp`` to the model's property set for the run
and puts back what was there after it.
"""
from dataclasses import dataclass

import movifront
import numpy as np

from ..errors import BlowUp, Interrupted, NewtonFailure, PhysicsEvent, RunStopped
from ..problem.grid import bdf2_step
from ..properties.parameters import StepLaws, TangentLaws
from . import zoning
from .newton import blow_up_message, newton_message, newton_verdict, roundoff_floor
from .records import Records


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
        """The solution x of (A + c e_j^T) x = rhs."""
        y = solve_tridiagonal(self.lower, self.diag, self.upper, np.asarray(rhs, dtype=float))
        return y - self.z * (y[self.j] / self.denominator)


# ---------------------------------------------------------------------------
# Main species: Newton step and its tangent
# ---------------------------------------------------------------------------

class NewtonError(RuntimeError):
    """The Newton iteration of one main-species step did not converge;
    ``verdict`` says how (newton_verdict)."""

    def __init__(self, message, verdict="diverged"):
        super().__init__(message)
        self.verdict = verdict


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
    floor_used: bool = False  # accepted on the round-off floor rather than tol
    stagnated: bool = False   # accepted at maxiter, its updates stagnating at round-off


def newton_step(xi, ujm, R0, Xs0, dt, gamma, constants, guess=None, tol=1e-12, maxiter=25):
    """Advance the main species by one step of length dt.

    Newton on G(u) = A(u[1]) u - sm(u[1]) = 0. The Jacobian is A plus the
    column dG/du[1] = (dA/du[1]) u - dsm/du[1], from jacobianF's "5u"
    entries. The iteration stops after the update whose largest entry is
    at most tol times the largest |u|; functionF and jacobianF are then
    evaluated once more at the final u, so the returned velocities, radii
    and Jacobian all belong to it.

    On fine grids the updates reach the round-off floor of the system
    (roundoff_floor, growing as n^2) before tol: from the third
    update on, an update below that floor ends the iteration too. A step
    that reaches maxiter is judged by newton_verdict: stagnation at
    round-off is accepted (and flagged), anything else raises NewtonError
    with its verdict.
    """
    u = np.array(ujm if guess is None else guess, dtype=float)
    u[0] = float(gamma["Cm"])
    updates, fronts, floor = [], [], None
    floor_used = stagnated = False
    while True:
        Vk, Wk, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants)
        upper, lower, diag, sm = (np.asarray(a) for a in (upper, lower, diag, sm))
        fronts.append(Xs0 + dt * Vk)
        jac = movifront.jacobianF(gamma, ujm, Vk, Wk, u, R0, Xs0, xi, dt, constants)
        _, _, DU, DL, DD, DS = jac
        column = tridiagonal_product(DL["5u"], DD["5u"], DU["5u"], u) - DS["5u"]
        matrix = BorderedSystem(lower, diag, upper, column, 1)
        if updates:
            scale = np.max(np.abs(u))
            if updates[-1] <= tol * scale:
                break
            if len(updates) >= 3:
                if floor is None:
                    floor = roundoff_floor(lower, diag, upper, sm, u, matrix.solve)
                if updates[-1] <= floor:
                    floor_used = True
                    break
        if len(updates) == maxiter:
            verdict = newton_verdict(updates, floor, scale, tol, Xs0, fronts, Vk)
            if verdict == "stagnated":
                stagnated = True
                break
            raise NewtonError(newton_message(verdict, updates, floor, tol * scale, dt), verdict)
        residual = tridiagonal_product(lower, diag, upper, u) - sm
        du = matrix.solve(residual)
        u = u - du
        updates.append(float(np.max(np.abs(du))))
        if not np.isfinite(updates[-1]):
            verdict = newton_verdict(updates, floor, 1.0, tol, Xs0, fronts, Vk)
            raise NewtonError(newton_message(verdict, updates, floor, None, dt), verdict)
    return MainStep(u=u, Vk=Vk, Wk=Wk, R=R0 + dt * Wk, Xs=Xs0 + dt * Vk, iterations=len(updates),
                    dt=dt, jac=jac, matrix=matrix, floor_used=floor_used, stagnated=stagnated)


@dataclass
class MainTangent:
    """The derivative of a main-species step with respect to one parameter."""

    du: np.ndarray
    dVk: float
    dWk: float
    dR: float
    dXs: float
    # The velocities' derivatives as the step's equations see them: for a
    # parameter that stretches the step, the rates at the step's length
    # (what the trace step takes); otherwise dVk and dWk.
    dVj: float = None
    dWj: float = None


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
    if (dCm == dDj == ddX == dR0 == dXs0 == 0.0 and not dgamma.get("V") and not dgamma.get("time")
            and not np.any(dujm)):
        # A parameter the main species does not see (a trace law's): its tangent stays zero.
        zero = np.zeros_like(u)
        return MainTangent(du=zero, dVk=0.0, dWk=0.0, dR=0.0, dXs=0.0, dVj=0.0, dWj=0.0)
    rhs = DS["2ujm"] * np.asarray(dujm, dtype=float)
    for key, dk in (("1Cm", dCm), ("1Dj", dDj), ("1dX", ddX), ("6R", dR0), ("6Xs", dXs0)):
        if dk != 0.0:
            rhs = rhs + dk * (DS[key] - tridiagonal_product(DL[key], DD[key], DU[key], u))
    # A parameter that moves the front velocity at fixed profile (the
    # crystal's composition): the rows see u[1] only through Vk, so their
    # derivative in Vk is their "5u" derivative over DFV["5u"].
    dV_direct = float(dgamma.get("V", 0.0)) * step.Vk
    if dV_direct != 0.0:
        rhs = rhs + (dV_direct / DFV["5u"]) * (DS["5u"] - tridiagonal_product(DL["5u"], DD["5u"], DU["5u"], u))
    du = step.matrix.solve(rhs)
    dVk = (DFV["1Cm"] * dCm + DFV["1Dj"] * dDj + DFV["5u"] * du[1]
           + DFV["6R"] * dR0 + DFV["6Xs"] * dXs0) + dV_direct
    dWk = DFW["1dX"] * ddX + DFW["6R"] * dR0
    tan = MainTangent(du=du, dVk=dVk, dWk=dWk, dR=dR0 + step.dt * dWk, dXs=dXs0 + step.dt * dVk, dVj=dVk, dWj=dWk)
    e = float(dgamma.get("time", 0.0))
    if e != 0.0:
        # dgamma holds the stretched step as rates scaled at a fixed length:
        # the velocities found are the true ones times the stretch.
        tan.dVk, tan.dWk = dVk - e * step.Vk, dWk - e * step.Wk
    return tan


# ---------------------------------------------------------------------------
# Trace species
# ---------------------------------------------------------------------------

def trace_step(xi, step, trace, dtraces, tangents, Thj, alphas, constants, direct=None, front=None):
    """The trace species over a converged main step, and their tangents.

    trace is [node, species] at the start of the step; dtraces and tangents
    hold one entry per parameter (its trace tangent and main tangent), alphas
    the step temperature's derivative per parameter. direct, when given,
    holds per parameter None or the direct derivatives (dD m^2/s, dK) of the
    trace laws: that parameter's call sees a property set whose temperature
    derivatives are the whole derivatives along it (parameters.TangentLaws).
    front, for a step that dissolves the crystal: (mean, d_mean), what the
    dissolved shell held per volume (zoning.released) and its derivative
    per parameter; the front then gives that back (``Resorbing``).
    Returns (trace, dtraces) at the end of the step.
    """
    base = movifront.mp
    ntr = trace.shape[1]
    if front is not None:
        probe = probe_coefficient(xi, step, base.TraceDiff(Thj, constants["XH2O"]), constants["Dscale"])
        trace = np.concatenate([trace, np.ones((len(xi), 2 * ntr))], axis=1)
        dtraces = [np.concatenate([d, np.zeros((len(xi), 2 * ntr))], axis=1) for d in dtraces]
    if not tangents:
        if front is None:
            return np.array(movifront.functionFTr(xi, step.Vk, step.Wk, trace, step.Xs, step.R, step.dt,
                                                  Thj, constants)), []
        movifront.mp = Resorbing(base, probe)
        try:
            out = np.array(movifront.functionFTr(xi, step.Vk, step.Wk, trace, step.Xs, step.R, step.dt,
                                                 Thj, constants))
        finally:
            movifront.mp = base
        return Resorbing.given_back(out, Resorbing.response(out, probe)[0], front[0]), []
    new, out = None, []
    direct = direct or [None] * len(tangents)
    # Every parameter's call asks the property set the same four things at Thj.
    step_laws = StepLaws(base, Thj, constants["XH2O"]) if len(tangents) > 1 else base
    try:
        for p, (dtrace, tan, alpha, laws) in enumerate(zip(dtraces, tangents, alphas, direct)):
            dV = tan.dVk if tan.dVj is None else tan.dVj
            dW = tan.dWk if tan.dWj is None else tan.dWj
            if laws is None:
                along, a = step_laws, alpha
            else:
                along, a = TangentLaws(step_laws, alpha, *laws), 1.0
            movifront.mp = along if front is None else Resorbing(along, probe)
            u, du = movifront.derivativeFTr(xi, step.Vk, step.Wk, dV, dW, trace, dtrace,
                                            step.Xs, tan.dXs, step.R, tan.dR, step.dt, Thj, a, constants)
            u, du = np.array(u), np.array(du)
            if front is not None:
                G, q = Resorbing.response(u, probe)
                u, du = (Resorbing.given_back(u, G, front[0]),
                         Resorbing.given_back_tangent(u, du, G, q, front[0], front[1][p]))
            if new is None:
                new = u
            out.append(du)
    finally:
        movifront.mp = base
    return new, out


class Resorbing:
    """The run's property set for the trace step of a step that dissolves
    the crystal: every species three times over, the kernel solving them
    side by side.

    While the front retreats, its balance for species k is

        D (c_1 - c_0) / (h dxi_0) = -V (c_0 - m),

    m the mean composition of the dissolved shell (zoning.released): the
    melt receives what the crystal held there, not K times the melt. The
    kernels' front row is D (c_1 - c_0) / (h dxi_0) = -(1 - K) V c_0, so the
    step is linear in m and formed from it by superposition: column k is
    the old profile with a front that takes up nothing (K = 0), which is the
    step for m = 0; columns ntr + k and 2 ntr + k are a profile of ones with
    K = 0 and with K = probe[k] (``probe_coefficient``). The two differ only
    by a source probe[k] c_0 at the front, so their difference over
    probe[k] times the second's c_0 is G, the step's answer to a unit of m
    given back (the same matrix: it does not depend on the profile):

        c = c(K = 0) + m G,    G = (b(probe) - b(0)) / (probe b_0(probe)).

    The partition coefficients are held fixed along every parameter (DKdd
    is zero): the identity holds for any fixed probe, so its derivative is
    the step's. The tangent is c' = c'(K = 0) + m' G + m G', with
    G' = (b'(probe) - b'(0)) / (probe b_0(probe)) - G b_0'(probe) / b_0(probe).
    """

    def __init__(self, base, probe):
        self._base = base
        self._K = np.concatenate([np.zeros(2 * len(probe)), probe])
        self.SPECIES = getattr(base, "SPECIES", None)

    @staticmethod
    def _thrice(a):
        a = np.asarray(a, dtype=float)
        return np.concatenate([a, a, a])

    def TraceDiff(self, Thj, xh2o):
        return self._thrice(self._base.TraceDiff(Thj, xh2o))

    def DTraceDiff(self, Thj, xh2o):
        return self._thrice(self._base.DTraceDiff(Thj, xh2o))

    def Kdd(self, Thj):
        return self._K.copy()

    def DKdd(self, Thj):
        return np.zeros(len(self._K))

    @staticmethod
    def response(out, probe):
        """(G, probe b_0(probe)) from the kernel's [node, 3 ntr] result."""
        ntr = len(probe)
        q = probe * out[0, 2 * ntr:]
        return (out[:, 2 * ntr:] - out[:, ntr:2 * ntr]) / q, q

    @staticmethod
    def given_back(out, G, mean):
        """The step: c(K = 0) + m G."""
        return out[:, :len(mean)] + mean * G

    @staticmethod
    def given_back_tangent(out, dout, G, q, mean, d_mean):
        """Its tangent from the kernel's result and tangent ([node, 3 ntr] each)."""
        ntr = len(mean)
        b0 = out[0, 2 * ntr:]
        dG = (dout[:, 2 * ntr:] - dout[:, ntr:2 * ntr]) / q - G * (dout[0, 2 * ntr:] / b0)
        return (dout[:, :ntr] + d_mean * G) + mean * dG


def probe_coefficient(xi, step, diffusivity, dscale):
    """The front coefficient of the probe columns of a dissolving step
    (``Resorbing``): -(1 + D / |dV|), dV = dxi_0 h V, D in kernel units. It
    makes the probe's front row twice as strong as the diffusive one, so the
    two columns differ at the front by about half of c_0 and G keeps its
    digits; negative, so that the row stays diagonally dominant."""
    D = np.asarray(diffusivity, dtype=float) / dscale
    dV = ((xi[1] - xi[0]) * (step.R - step.Xs)) * step.Vk
    return -(1.0 + D / -dV)


# ---------------------------------------------------------------------------
# One step and the loop
# ---------------------------------------------------------------------------

@dataclass
class State:
    """The model's state between steps, with its tangents (one row per parameter)."""

    u: np.ndarray
    R: float
    Xs: float
    trace: np.ndarray = None
    du: list = None
    dR: list = None
    dXs: list = None
    dtrace: list = None
    crystal: zoning.Zone = None   # the crystal's zoning as it stands (its top zone)
    previous: "State" = None      # the state a step before (time.scheme = "bdf2"), without its own


@dataclass
class StepResult:
    """What one step adds to the record besides the new state."""

    step: MainStep
    tangents: list
    rim: np.ndarray = None
    drim: list = None


class ShellClosed(RuntimeError):
    """The step left no melt shell: the crystal dissolved or the cell closed
    (or its radii are no numbers: cause "blow-up")."""

    def __init__(self, message, cause):
        super().__init__(message)
        self.cause = cause


def step_start(model, k, state):
    """(base, dt, front): the state step k's backward-Euler solve starts from,
    its length, and for BDF2 the front's shell width (``FrontWidth``, else None).

    Backward Euler: the state itself and the step. BDF2 with variable steps,

        (1 + 2w)/(1 + w) y_k+1 - (1 + w) y_k + w^2/(1 + w) y_k-1 = dt f(y_k+1),
        w = dt / dt_prev,

    is the backward-Euler solve y_k+1 = base + dt_eff f(y_k+1) from
    base = y_k + a (y_k - y_k-1), a = w^2 / (1 + 2w), of length
    dt_eff = dt (1 + w) / (1 + 2w). Every part of the state the kernels
    step is combined so: the main profile, the radii, the trace profiles,
    and their tangents (the combination's coefficients depend on the step
    ratio alone, which no parameter moves: a stretch lengthens every step
    by the same fraction). The first step, with no state before it, is
    backward Euler. The crystal's zoning is not stepped but recorded:
    it stays the state's.
    """
    dt = model.times[k + 1] - model.times[k]
    before = state.previous
    if model.scheme != "bdf2" or before is None:
        return state, dt, None
    dt_prev = model.times[k] - model.times[k - 1]
    a, dt_eff = bdf2_step(dt, dt_prev)

    def comb(x, y):
        return x + a * (x - y)

    base = State(u=comb(state.u, before.u), R=comb(state.R, before.R), Xs=comb(state.Xs, before.Xs),
                 du=[comb(x, y) for x, y in zip(state.du, before.du)],
                 dR=[comb(x, y) for x, y in zip(state.dR, before.dR)],
                 dXs=[comb(x, y) for x, y in zip(state.dXs, before.dXs)])
    if state.trace is not None:
        base.trace = comb(state.trace, before.trace)
        base.dtrace = [comb(x, y) for x, y in zip(state.dtrace, before.dtrace)]
    return base, dt_eff, FrontWidth(state, before, base, dt / dt_prev)


class FrontWidth:
    """The shell width the front velocity of a BDF2 step sees.

    functionF takes the front velocity from the interface balance over the
    start's shell width, R0 - Xs0: for backward Euler the state's, for
    BDF2 the combined one, which lags the end of the step by a first-order
    error. The step instead divides by the width extrapolated to its end
    from the last two states, h = h_k + w (h_k - h_k-1) (second order),
    through the constant the balance also divides by: the kernels see
    Czirc' = Cm - (Cm - Czirc) f, f = h / h_base, so that
    (Cm - Czirc') h_base = (Cm - Czirc) h. The kernels' Jacobian holds
    Czirc' fixed and sees h_base; ``velocity`` is the rest of the
    velocity's relative change at fixed profile along a parameter, which
    the tangent takes as it takes a change of the crystal's composition.
    """

    def __init__(self, state, before, base, w):
        self.w = w
        self.base = base.R - base.Xs
        h = state.R - state.Xs
        self.width = h + w * (h - (before.R - before.Xs))
        self.f = self.width / self.base
        self.state, self.before, self.start = state, before, base

    def czirc(self, Cm, Czirc):
        """The constant the step's kernels take for Czirc."""
        return Cm - (Cm - Czirc) * self.f

    def velocity(self, p, dCm, Cm, Czirc):
        """The relative change of the front velocity at fixed profile along parameter p
        that the kernels' Jacobian leaves out."""
        dh = self.state.dR[p] - self.state.dXs[p]
        d_width = dh + self.w * (dh - (self.before.dR[p] - self.before.dXs[p]))
        d_base = self.start.dR[p] - self.start.dXs[p]
        return (-(1.0 - 1.0 / self.f) * (dCm / (Cm - Czirc)) + d_base / self.base) - d_width / self.width


def advance(model, k, state):
    """Step k of the model (times[k] -> times[k + 1]) from state: (new state, StepResult)."""
    base, dt, width = step_start(model, k, state)
    gamma = {"Cm": model.Cm[k], "Dj": model.Dj[k], "dXdt": model.dXdt[k]}
    constants = model.constants
    if width is not None:
        constants = dict(constants, Czirc=width.czirc(model.Cm[k], constants["Czirc"]))
    try:
        step = newton_step(model.xi, base.u, base.R, base.Xs, dt, gamma, constants, guess=state.u,
                           tol=model.tol, maxiter=model.maxiter)
    except NewtonError as e:
        if e.verdict == "dissolving":
            raise ShellClosed("the crystal dissolved at t = %g s (from Xs = %g um: %s)"
                              % (model.times[k + 1], state.Xs, e), "crystal-dissolved") from None
        raise
    if not 0.0 < step.Xs < step.R:
        t1 = model.times[k + 1]
        if not (np.isfinite(step.Xs) and np.isfinite(step.R)):
            raise ShellClosed(blow_up_message(t1, step.Xs, step.R), "blow-up")
        if step.Xs <= 0.0:
            raise ShellClosed("the crystal dissolved at t = %g s (Xs = %g um)" % (t1, step.Xs), "crystal-dissolved")
        raise ShellClosed("the shell closed at t = %g s (Xs = %g um, R = %g um)" % (t1, step.Xs, step.R),
                          "shell-closed")
    P = len(model.parameters)
    tangents = [main_tangent(step, base.du[p], base.dR[p], base.dXs[p], _dgamma(model, p, k, width))
                for p in range(P)]
    new = State(u=step.u, R=step.R, Xs=step.Xs,
                du=[t.du for t in tangents], dR=[t.dR for t in tangents], dXs=[t.dXs for t in tangents])
    if model.scheme == "bdf2":
        new.previous = State(u=state.u, R=state.R, Xs=state.Xs, trace=state.trace, du=state.du, dR=state.dR,
                             dXs=state.dXs, dtrace=state.dtrace)
    result = StepResult(step=step, tangents=tangents)
    if state.trace is not None:
        Thj = model.T[k + 1]
        alphas = [model.alpha[p, k] for p in range(P)]
        direct = None
        if model.dtraceD is not None:
            direct = [None if model.dtraceD[p] is None else (model.dtraceD[p][k], model.dtraceK[p][k])
                      for p in range(P)]
        d_front = np.array([t.dXs for t in tangents]) if P else None
        front = None
        if step.Xs < state.Xs:
            # The front dissolves the crystal down to step.Xs and gives back what the shell held.
            front = zoning.released(state.crystal, step.Xs, d_front)
        new.trace, new.dtrace = trace_step(model.xi, step, base.trace, base.dtrace, tangents, Thj, alphas,
                                           model.constants, direct, front)
        if front is not None:
            result.rim = front[0]
            result.drim = [front[1][p] for p in range(P)]
            new.crystal = zoning.retreat(state.crystal, k + 1, step.Xs, d_front)
            return new, result
        # What the crystal grows from in this step: the front partition of the melt.
        Kd = model.Kd[k]
        result.rim = Kd * new.trace[0]
        result.drim = [Kd * new.dtrace[p][0] + (model.dKd[k] * alphas[p]) * new.trace[0] for p in range(P)]
        if direct is not None:
            for p in range(P):
                if direct[p] is not None:
                    result.drim[p] = result.drim[p] + direct[p][1] * new.trace[0]
        new.crystal = state.crystal
        if step.Xs > state.Xs:
            new.crystal = zoning.grow(state.crystal, k + 1, step.Xs, result.rim, d_front,
                                      np.array(result.drim) if P else None)
    return new, result


def _dgamma(model, p, k, width=None):
    """The derivatives of step k's coefficients along parameter p, as main_tangent takes them
    (with a BDF2 step's FrontWidth, its share of the front velocity's change)."""
    d = {"Cm": model.dCm[p, k], "Dj": model.dDj[p, k], "dXdt": model.ddXdt[p, k]}
    if model.dtime is not None:
        d["time"], d["V"] = model.dtime[p, k], model.dV[p, k]
    if width is not None:
        d["V"] = float(d.get("V", 0.0)) + width.velocity(p, model.dCm[p, k], model.Cm[k], model.constants["Czirc"])
    return d


def run_model(model, progress=None, hooks=None, resume=None):
    """Step the Model through all its times; returns the Records.

    progress(k, steps, t, Xs) is called after every step when given. A step
    that does not converge raises NewtonFailure, a step that leaves no shell
    PhysicsEvent, Ctrl-C Interrupted; each carries in ``raw`` the record up
    to the last good step.

    hooks (runner.hooks.RunHooks or alike): hooks.after_step(j, state, result)
    sees every step before it is recorded and may stop the run with a
    RunStopped (the step is then not kept); hooks.recorded(j, record) is
    called after it, record() giving the Records so far. resume: a Records
    of the same model (a checkpoint) to continue from, bit for bit.
    """
    pset = model.pset
    namespace = vars(movifront)
    missing = object()
    saved_mp = namespace.get("mp", missing)
    if pset is not None:
        movifront.mp = pset.module
    try:
        return _loop(model, progress, hooks, resume)
    finally:
        if pset is not None:
            if saved_mp is missing:
                namespace.pop("mp", None)
            else:
                movifront.mp = saved_mp


def _loop(model, progress, hooks=None, resume=None):
    steps, n, P = model.steps, len(model.xi), len(model.parameters)
    ntr = 0 if model.trace0 is None else model.trace0.shape[1]
    times = model.times
    saved = [int(s) for s in model.saved]
    slot = {s: i for i, s in enumerate(saved)}
    nan = np.nan

    rec = {name: np.full(steps + 1, nan) for name in ("Xs", "R", "V", "W")}
    drec = {name: np.full((P, steps + 1), nan) for name in ("dXs", "dR", "dV", "dW")}
    iterations = np.zeros(steps + 1, dtype=np.int64)
    U = np.zeros((len(saved), n))
    dU = np.zeros((P, len(saved), n))
    TR = np.zeros((len(saved), n, ntr)) if ntr else None
    dTR = np.zeros((P, len(saved), n, ntr)) if ntr else None
    rim = np.full((steps + 1, ntr), nan) if ntr else None
    drim = np.full((P, steps + 1, ntr), nan) if ntr else None

    # The initial state and its tangent: only the main profile and the seed move with a parameter.
    du0 = np.zeros((P, n)) if model.du0 is None else model.du0
    state = State(u=np.array(model.u0, dtype=float), R=float(model.R0), Xs=float(model.Xs0),
                  trace=None if not ntr else np.array(model.trace0, dtype=float),
                  du=[np.array(du0[p], dtype=float) for p in range(P)], dR=[0.0] * P, dXs=[0.0] * P,
                  dtrace=[np.zeros((n, ntr)) for _ in range(P)] if ntr else None)
    rec["Xs"][0], rec["R"][0] = state.Xs, state.R
    drec["dXs"][:, 0] = drec["dR"][:, 0] = 0.0
    if ntr:
        rim[0] = model.seed
        drim[:, 0] = 0.0 if model.dseed is None else model.dseed
        state.crystal = zoning.seed(state.Xs, rim[0].copy(), drim[:, 0].copy() if P else None)

    def keep(i, st):
        U[i] = st.u
        for p in range(P):
            dU[p, i] = st.du[p]
        if ntr:
            TR[i] = st.trace
            for p in range(P):
                dTR[p, i] = st.dtrace[p]

    def record(done):
        idx = [s for s in saved if s <= done]
        rows = [slot[s] for s in idx]
        u_, du_ = U[rows], dU[:, rows]
        tr_, dtr_ = (TR[rows], dTR[:, rows]) if ntr else (None, None)
        if done not in slot:        # a stop between saved steps keeps its last good state too
            idx.append(done)
            u_ = np.concatenate([u_, state.u[None]])
            du_ = np.concatenate([du_, np.array(state.du).reshape(P, 1, n)], axis=1)
            if ntr:
                tr_ = np.concatenate([tr_, state.trace[None]])
                dtr_ = np.concatenate([dtr_, np.array(state.dtrace).reshape(P, 1, n, ntr)], axis=1)
        m = done + 1
        return Records(model=model, times=times[:m], T=model.T[:m], Xs=rec["Xs"][:m], R=rec["R"][:m],
                         V=rec["V"][:m], W=rec["W"][:m], iterations=iterations[:m], saved=np.array(idx),
                         u=u_, trace=tr_, rim=None if not ntr else rim[:m],
                         dXs=drec["dXs"][:, :m], dR=drec["dR"][:, :m], dV=drec["dV"][:, :m], dW=drec["dW"][:, :m],
                         du=du_, dtrace=dtr_, drim=None if not ntr else drim[:, :m], steps_done=done)

    keep(0, state)
    done = 0
    if resume is not None:
        done = _restore(resume, state, rec, drec, iterations, rim, drim, slot, keep)
        if ntr:
            state.crystal = zoning.replay(rec["Xs"][:done + 1], rim[:done + 1], drec["dXs"][:, :done + 1] if P else None,
                                          drim[:, :done + 1] if P else None)
    try:
        for k in range(done, steps):
            try:
                new, res = advance(model, k, state)
            except (NewtonError, ZeroDivisionError) as e:
                # A zero pivot is a Newton matrix gone singular: the step cannot be solved either.
                why = str(e) if isinstance(e, NewtonError) else "main-species step has a singular system (%s)" % e
                raise NewtonFailure("%s, step %d to t = %g s (from Xs = %g um, R = %g um)"
                                    % (why, k + 1, times[k + 1], state.Xs, state.R), record(done)) from None
            except ShellClosed as e:
                if e.cause == "blow-up":
                    raise BlowUp(str(e), record(done)) from None
                raise PhysicsEvent(str(e), record(done), cause=e.cause) from None
            j = k + 1
            if hooks is not None:
                try:
                    hooks.after_step(j, new, res)
                except RunStopped as e:
                    e.raw = record(done)
                    raise
            step = res.step
            iterations[j] = step.iterations
            rec["Xs"][j], rec["R"][j], rec["V"][j], rec["W"][j] = step.Xs, step.R, step.Vk, step.Wk
            for p, tan in enumerate(res.tangents):
                drec["dXs"][p, j], drec["dR"][p, j] = tan.dXs, tan.dR
                drec["dV"][p, j], drec["dW"][p, j] = tan.dVk, tan.dWk
            if ntr:
                rim[j] = res.rim
                for p in range(P):
                    drim[p, j] = res.drim[p]
            if j in slot:
                keep(slot[j], new)
            state, done = new, j
            if hooks is not None:
                hooks.recorded(j, lambda: record(done))
            if progress is not None:
                progress(j, steps, times[j], state.Xs)
    except KeyboardInterrupt:
        raise Interrupted("interrupted after step %d of %d" % (done, steps), record(done)) from None
    return record(steps)


def _restore(raw, state, rec, drec, iterations, rim, drim, slot, keep):
    """Fills the loop's record and state from a Records of the same model
    (its steps_done first steps); returns steps_done."""
    done = int(raw.steps_done)
    m = done + 1
    for name in ("Xs", "R", "V", "W"):
        rec[name][:m] = getattr(raw, name)[:m]
    for name in ("dXs", "dR", "dV", "dW"):
        drec[name][:, :m] = getattr(raw, name)[:, :m]
    iterations[:m] = raw.iterations[:m]
    if rim is not None:
        rim[:m] = raw.rim[:m]
        drim[:, :m] = raw.drim[:, :m]
    # The last saved row is the state at steps_done, saved step or not.
    P = len(state.du)
    for i, s in enumerate(raw.saved):
        st = State(u=raw.u[i], R=float(raw.R[s]), Xs=float(raw.Xs[s]),
                   trace=None if raw.trace is None else raw.trace[i],
                   du=[raw.du[p, i] for p in range(P)], dR=[float(raw.dR[p, s]) for p in range(P)],
                   dXs=[float(raw.dXs[p, s]) for p in range(P)],
                   dtrace=None if raw.dtrace is None else [raw.dtrace[p, i] for p in range(P)])
        if int(s) in slot:
            keep(slot[int(s)], st)
    for name in ("u", "R", "Xs", "trace", "du", "dR", "dXs", "dtrace"):
        value = getattr(st, name)
        setattr(state, name, [np.array(v) for v in value] if isinstance(value, list) and name in ("du", "dtrace")
                else (np.array(value) if isinstance(value, np.ndarray) else value))
    return done
