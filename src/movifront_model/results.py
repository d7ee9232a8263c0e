"""The results of a run: content budgets, the xarray Dataset, netCDF files."""
import numpy as np


def shell_weights(r):
    """Trapezoid weights of the integral of f r^2 dr over the grid radii r."""
    dr = np.diff(r)
    w = np.zeros_like(r)
    w[:-1] += 0.5 * dr
    w[1:] += 0.5 * dr
    return w * r * r


def _shell_integral(f, r):
    """Trapezoid rule for the integral of f r^2 dr over the grid radii r
    (f indexed [node] or [node, species])."""
    return np.tensordot(shell_weights(r), f, axes=(0, 0))


def budgets(raw):
    """Content (per 4 pi) of crystal plus melt at the saved steps of a RawResult.

    Returns (main, trace): main[i] for the main species, trace[i, k] for the
    trace species (None without them). With kpl = 0 at the outer boundary
    nothing leaves the cell, so both stay constant up to the discretisation
    error: a check of a run. The crystal's trace content is the seed's plus
    the rim compositions, each filling the shell the front swept in its step.
    """
    model = raw.model
    Czirc = model.constants["Czirc"]
    xi = model.xi
    main = np.empty(len(raw.saved))
    trace = None if raw.trace is None else np.empty((len(raw.saved), raw.trace.shape[2]))
    swept = np.diff(raw.Xs ** 3) / 3.0
    for i, s in enumerate(raw.saved):
        r = raw.Xs[s] + xi * (raw.R[s] - raw.Xs[s])
        main[i] = Czirc * raw.Xs[s] ** 3 / 3.0 + _shell_integral(raw.u[i], r)
        if trace is not None:
            crystal = model.seed * raw.Xs[0] ** 3 / 3.0 + np.sum(raw.rim[1:s + 1] * swept[:s, None], axis=0)
            trace[i] = crystal + _shell_integral(raw.trace[i], r)
    return main, trace
