"""The similarity solution of a sphere growing from a supersaturated melt:
its profile, growth constant and their slopes, which give a run its initial
state.
"""
import math

import numpy as np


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
