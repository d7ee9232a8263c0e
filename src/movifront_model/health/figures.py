"""The health figures: pure functions of one step's arrays (grid, radii,
boundary velocities, profiles, the trace species' diffusivities and
partition coefficients at the step's temperature), O(n) or O(n * ntr), so
any engine can compute the same numbers. What each check means is in
health.monitor.
"""
import numpy as np


def column_extremes(values):
    """(min, max) of each column of a [node, species] array (NaN propagates)."""
    return values.min(axis=0), values.max(axis=0)


def worst_negative(mins, maxs):
    """Most negative min / max(|max|, tiny) over the columns, and its column."""
    scale = np.maximum(np.abs(maxs), np.finfo(float).tiny)
    rel = mins / scale
    k = int(np.argmin(rel))
    return float(rel[k]), k


def faces(xi, Xs, R, V, W):
    """Per cell face (between nodes j and j+1): radius, width and grid velocity."""
    h = R - Xs
    mid = 0.5 * xi[:-1] + 0.5 * xi[1:]
    r = Xs + h * mid
    dr = h * np.diff(xi)
    w = V + mid * (W - V)
    return r, dr, w


def peclet(xi, Xs, R, V, W, D):
    """Largest cell Peclet number |w + D/r| dr / D over faces and species.

    Returns (value, species index, face index). |a/D + b| is convex in 1/D,
    so over the species its largest value sits at the smallest or the largest
    D: only those two are evaluated, O(n) whatever the number of species.
    """
    r, dr, w = faces(xi, Xs, R, V, W)
    a, b = w * dr, dr / r
    best = (-1.0, 0, 0)
    for k in {int(np.argmin(D)), int(np.argmax(D))}:
        pe = np.abs(a / D[k] + b)
        j = int(np.argmax(pe))
        if not pe[j] <= best[0]:
            best = (float(pe[j]), k, j)
    return best


def species_bounds(D, K):
    """(min, max) over the species of (1 - K) / D, of D and of 1 - K: all the
    cheap per-step tests need. D and K may be [step, species] tables."""
    c, e = (1.0 - K) / D, 1.0 - K
    return c.min(axis=-1), c.max(axis=-1), D.min(axis=-1), D.max(axis=-1), e.min(axis=-1), e.max(axis=-1)


def _pivot_chain(s, inward, outward, M, s_far, early=False):
    """Largest pivot figure of the elimination of a trace system from one end.

    The end row reads p0 u0 = c u1 with p0 = c (1 - s) (c its coupling, s
    its boundary figure); interior row i has the coupling `inward` to the
    row before, `outward` to the row after and the cell factor M (all >= 0
    while the Peclet check holds; arrays [row, species] in elimination
    order); the far end row reads c' (1 - s_far) u_last = c' u_prev.
    Eliminating gives the pivots p_i = M_i + in_i + out_i - in_i out_(i-1) /
    p_(i-1) and, last, c' (1 - s_far) - c' out / p. The step's matrix is an
    M-matrix (no value of the step can turn negative) exactly while every
    pivot is positive, i.e. while phi_i = in_i (out_(i-1) / p_(i-1) - 1) /
    (M_i + out_i) < 1 and (out / p) / (1 - s_far) < 1.

    early: a species whose pivot reaches its outward coupling (out / p <= 1)
    stops there; the rows after it are diagonally dominant, so its later
    phi are <= 0 (the far row is then left to the chain from the other end).
    Returns (max phi_i over the interior rows per species, inf once any
    pivot is not positive; the row each species stopped at, len(M) if none).
    """
    s, s_far = np.asarray(s, dtype=float), np.asarray(s_far, dtype=float)
    rows = len(M)
    worst = np.where((s >= 1.0) | (s_far >= 1.0), np.inf, 0.0)
    stop = np.full(s.shape, rows)
    ratio = 1.0 / np.where(s < 1.0, 1.0 - s, 1.0)   # out_(i-1) / p_(i-1)
    live = np.isfinite(worst)
    if early:
        stop[live & (s <= 0.0)] = 0
        live &= s > 0.0
    for i in range(rows):
        if not live.any():
            break
        phi = inward[i] * (ratio - 1.0) / (M[i] + outward[i])
        p = M[i] + outward[i] + inward[i] - inward[i] * ratio
        worst = np.where(live, np.maximum(worst, phi), worst)
        worst[live & ~(p > 0.0)] = np.inf
        live &= p > 0.0
        ratio = outward[i] / np.where(live, p, 1.0)
        if early:
            done = live & (ratio <= 1.0)
            stop[done] = i
            live &= ~done
    # The far pivot only needs its sign: with long steps out / p tends to 1
    # even in a sound system (a closed cell's diffusion has a null space), so
    # a wall that moves in at all can tip it over: the whole solution then
    # changes sign.
    ran = live & (stop == rows)
    far = ratio / np.where(s_far < 1.0, 1.0 - s_far, 1.0)
    worst = np.where(ran & ~(far < 1.0), np.inf, worst)
    return worst, stop


def _rows(xi, Xs, R, V, W, dt, D, rows):
    """Couplings lower, upper and cell factor M of the trace step's interior rows
    (exact algebra of the kernel's coefficients), [row, species]."""
    h = R - Xs
    i = np.asarray(rows)
    lo_mid, hi_mid = 0.5 * xi[i - 1] + 0.5 * xi[i], 0.5 * xi[i] + 0.5 * xi[i + 1]
    r_lo, r_hi = Xs + h * lo_mid, Xs + h * hi_mid
    w_lo, w_hi = V + lo_mid * (W - V), V + hi_mid * (W - V)
    Dk = D[None, :]
    lower = 0.5 * dt * (2.0 * r_lo[:, None] * Dk / (xi[i] - xi[i - 1])[:, None] - h * (r_lo * w_lo)[:, None] - h * Dk)
    upper = 0.5 * dt * (2.0 * r_hi[:, None] * Dk / (xi[i + 1] - xi[i])[:, None] + h * (r_hi * w_hi)[:, None] + h * Dk)
    M = (0.5 * h * (r_hi ** 2 - r_lo ** 2))[:, None]
    return lower, upper, M


def boundary_figures(xi, Xs, R, V, W, D, K):
    """The boundary figures s = (1 - K) V dr0 / D (front) and q = -W dr_last / D
    (outer) per species: the end rows read u_end (1 - s) = u_next."""
    h = R - Xs
    s = (1.0 - K) * (V * (h * (xi[1] - xi[0]))) / D
    q = -(W * (h * (xi[-1] - xi[-2]))) / D
    return s, q


def boundary_rows(xi, Xs, R, V, W, dt, D, K):
    """Largest pivot figure (see _pivot_chain) of the trace step over the
    species: (value, species, "front" or "outer": the end that feeds the
    shell more). Below 1 the step keeps every value positive; once a pivot
    is not positive (s >= 1, the end row's own sign, included) it is inf.
    Ends that feed nothing (s <= 0 and q <= 0) give 0: the rows are then
    diagonally dominant. O(n * ntr).
    """
    n = len(xi)
    s, q = boundary_figures(xi, Xs, R, V, W, D, K)
    feeding = (s > 0.0) | (q > 0.0)
    value = np.zeros(len(s))
    if feeding.any():
        lower, upper, M = _rows(xi, Xs, R, V, W, dt, D, range(1, n - 1))
        # Each end's chain usually stops after a few rows; where the two meet
        # (or one runs through) the chain from the front runs through every row.
        front, i = _pivot_chain(s, lower, upper, M, q, early=True)
        outer, j = _pivot_chain(q, upper[::-1], lower[::-1], M[::-1], s, early=True)
        value = np.maximum(front, outer)
        meet = np.isfinite(value) & (i + j >= n - 3)
        if meet.any():
            whole, _ = _pivot_chain(s, lower, upper, M, q)
            value = np.where(meet, np.maximum(value, whole), value)
        value = np.where(feeding, value, 0.0)
    k = int(np.argmax(value))
    return float(value[k]), k, ("front" if s[k] >= q[k] else "outer")
