"""Newton's test of a main-species step: a stopping test the iteration can
reach, and what to say when it does not.

Both engines use it: the Python engine calls these functions, the native
engine computes the same figures in C++ and composes its messages here.
"""
import math

import numpy as np


EPS = float(np.finfo(float).eps)


def roundoff_floor(lower, diag, upper, sm, u, solve):
    """The size below which a Newton update of the main step is rounding.

    The residual A u - sm is a sum of terms much larger than itself; each is
    rounded to eps of its size, so near the solution the computed residual
    is noise of about eps * s, s = |lower u-| + |diag u| + |upper u+| + |sm|,
    and the update J^-1 (A u - sm) noise of about eps * |J^-1| s. The rows'
    off-diagonal signs make J^-1 of one sign up to the rows' diagonal signs,
    so one solve with s signed as the diagonals gives |J^-1| s.
    The floor grows as the square of the points (the rows' entries scale as
    1 / cell width and the smallest cells as 1/n^2); on the default grid it
    passes 1e-12 near n = 1000.
    """
    s = np.abs(diag * u) + np.abs(sm)
    s[1:] += np.abs(lower[1:] * u[:-1])
    s[:-1] += np.abs(upper[:-1] * u[1:])
    return EPS * float(np.max(np.abs(solve(np.copysign(s, diag)))))


def newton_verdict(updates, floor, scale, tol, Xs0, Xs_iterates, V):
    """Why a Newton iteration stopped without meeting its test.

    updates: the sizes of the updates made; floor: the round-off floor (or
    None); scale: max |u|; Xs_iterates: the front radius each iterate gave;
    V: the last front velocity. Returns one of
      "stagnated"  updates no longer falling, within 100 floors: the
                   iterate is as good as the arithmetic allows (accepted);
      "dissolving" the front shrinks and the step would remove at least half
                   the crystal (or all of it): a physical end, not a solver's;
      "diverged"   updates non-finite or growing;
      "slow"       neither: still converging, too slowly.
    """
    last = updates[-1]
    if V < 0.0 and min(Xs_iterates) <= 0.5 * Xs0:
        return "dissolving"
    if not math.isfinite(last):
        return "diverged"
    tail = updates[-4:]
    if floor is not None and last <= 100.0 * max(floor, tol * scale) and max(tail) <= 10.0 * min(tail):
        return "stagnated"
    if len(updates) >= 3 and last > updates[-2] > updates[-3]:
        return "diverged"
    return "slow"


def newton_message(verdict, updates, floor, test, dt):
    """The message of a step whose Newton iteration stopped with this verdict (newton_verdict)."""
    seen = ", ".join("%.2g" % x for x in updates[-4:])
    if verdict == "dissolving":
        return ("the crystal dissolves within the step: the front shrinks by half or more in dt = %.4g s "
                "(updates %s)" % (dt, seen))
    if verdict == "diverged":
        return ("main-species step diverged (last updates %s): the step dt = %.4g s is too long for the front "
                "here; shorter steps (time.steps, time.dt, or time.power nearer 1) help" % (seen, dt))
    return ("main-species step did not converge in %d iterations, updates still falling (last %s; test %.3g, "
            "round-off floor %s): raise solver.maxiter or shorten the step dt = %.4g s"
            % (len(updates), seen, test, "%.3g" % floor if floor is not None else "not reached", dt))


def blow_up_message(t, Xs, R):
    """The message of a step whose end radii are not finite (both engines')."""
    return "the step to t = %g s blew up: its radii are no numbers (Xs = %g um, R = %g um)" % (t, Xs, R)
