"""The envelope of a node path's posterior (path.kind = "nodes"): envelope.png.

From a sampling's InferenceData alone (posterior.nc), so that it can be
drawn again (``movifront-model plot SAMPLE_DIR``): the path of every draw,
piecewise linear between its nodes (the unfitted ones at the config's
temperatures), gives pointwise in time the median and the 68 % and 95 %
bands; the prior group's draws give the prior's 95 % band; the boxes of
the path priors are drawn as rectangles. Beneath, per fitted node, the
posterior sd over the prior sd: near 0 the data fix the node, near 1 they
leave it where the prior has it. A node whose ratio exceeds UNSEEN (0.8:
the data narrow it by less than a fifth) is one the data cannot see, and
the sampling's summary says so.
"""
import json

import numpy as np

from ...compat import tomllib
from ...config import is_node_key, load_config, node_of

ENVELOPE_FILE = "envelope.png"
#: Posterior sd over prior sd above which a node counts as unseen by the data.
UNSEEN = 0.8
#: Points in time per segment at which the bands are taken.
PER_SEGMENT = 20
KELVIN = 273.15


def node_keys(idata):
    """The fitted node temperatures (path.node.K.T) of a sampling, in node order."""
    names = json.loads(idata.posterior.attrs["fitted"])
    keys = [n for n in names if is_node_key(n) and node_of(n)[1] == 1]
    return sorted(keys, key=lambda k: node_of(k)[0])


def identifiability(idata):
    """{key: posterior sd / prior sd} of the fitted node temperatures."""
    out = {}
    for k in node_keys(idata):
        prior = float(np.std(idata.prior[k].values))
        out[k] = float(np.std(idata.posterior[k].values)) / prior if prior > 0.0 else float("nan")
    return out


def unseen_warning(ratios):
    """The summary's warning on the nodes the data cannot see, or None."""
    unseen = [k for k, r in ratios.items() if not r <= UNSEEN]
    if not unseen:
        return None
    return ("the data barely constrain %s (posterior sd / prior sd %s > %g): there the path is the prior's"
            % (", ".join(unseen), ", ".join("%.2f" % ratios[k] for k in unseen), UNSEEN))


def _paths(idata, group, keys, times, base):
    """(draws, len(times)) temperatures of the piecewise-linear paths."""
    T = np.tile(base, (idata[group][keys[0]].values.size, 1))
    for k in keys:
        T[:, node_of(k)[0]] = idata[group][k].values.ravel()
    grid = _grid(times)
    return grid, np.array([np.interp(grid, times, row) for row in T])


def _grid(times):
    return np.unique(np.concatenate([np.linspace(a, b, PER_SEGMENT + 1) for a, b in zip(times[:-1], times[1:])]))


def bands(idata):
    """Days, and {name: K over them}: median, 68 % and 95 % bands of the
    posterior and the prior's 95 % band."""
    cfg = load_config(_toml(idata))
    nodes = np.array(cfg["path.nodes"], dtype=float)
    times, base = nodes[:, 0], nodes[:, 1]
    keys = node_keys(idata)
    grid, post = _paths(idata, "posterior", keys, times, base)
    _, prior = _paths(idata, "prior", keys, times, base)
    q = np.percentile(post, [2.5, 16.0, 50.0, 84.0, 97.5], axis=0)
    p = np.percentile(prior, [2.5, 97.5], axis=0)
    return grid, {"low95": q[0], "low68": q[1], "median": q[2], "high68": q[3], "high95": q[4],
                  "prior_low95": p[0], "prior_high95": p[1]}


def _toml(idata):
    return tomllib.loads(idata.posterior.attrs["config_toml"])


def boxes(idata):
    """The path priors' boxes: [{t1, t2, low, high}, ...] (days, K)."""
    for p in json.loads(idata.posterior.attrs["priors"]):
        if p.get("kind") == "path":
            return p.get("boxes", [])
    return []


def envelope_figure(idata, path, truth=None):
    """envelope.png: the bands over time (K, with °C on the right), the
    boxes and the prior band, and beneath it the identifiability ratios.
    truth: optional [[days, K], ...] drawn as a line (synthetic data)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    grid, b = bands(idata)
    ratios = identifiability(idata)
    cfg = load_config(_toml(idata))
    times = np.array(cfg["path.nodes"], dtype=float)[:, 0]
    fig, (top, low) = plt.subplots(2, 1, figsize=(8.0, 6.4), sharex=True,
                                   gridspec_kw={"height_ratios": [3, 1], "hspace": 0.08})
    top.fill_between(grid, b["prior_low95"], b["prior_high95"], color="0.88", label="prior 95 %", zorder=0)
    for i, t in enumerate(boxes(idata)):
        lo, hi = max(t["low"], float(np.min(b["prior_low95"])) - 50.0), min(t["high"],
                                                                            float(np.max(b["prior_high95"])) + 50.0)
        top.add_patch(Rectangle((t["t1"], lo), max(t["t2"] - t["t1"], 0.02 * (times[-1] - times[0])), hi - lo,
                                fill=False, edgecolor="tab:red", linestyle="--", linewidth=1.2, zorder=3,
                                label="constraint box" if i == 0 else None))
    top.fill_between(grid, b["low95"], b["high95"], color="tab:blue", alpha=0.25, label="posterior 95 %", zorder=1)
    top.fill_between(grid, b["low68"], b["high68"], color="tab:blue", alpha=0.45, label="posterior 68 %", zorder=2)
    top.plot(grid, b["median"], color="navy", linewidth=1.6, label="posterior median", zorder=4)
    if truth is not None:
        truth = np.asarray(truth, dtype=float)
        top.plot(truth[:, 0], truth[:, 1], color="k", linestyle=":", linewidth=1.4, label="truth", zorder=5)
    fitted = [node_of(k)[0] for k in ratios]
    top.plot(times[fitted], np.interp(times[fitted], grid, b["median"]), "o", color="navy", markersize=3.5,
             zorder=4)
    top.set_ylabel("temperature (K)")
    top.set_ylim(float(np.min(b["prior_low95"])) - 10.0, float(np.max(b["prior_high95"])) + 10.0)
    celsius = top.secondary_yaxis("right", functions=(lambda k: k - KELVIN, lambda c: c + KELVIN))
    celsius.set_ylabel("temperature (°C)")
    top.legend(loc="lower left", bbox_to_anchor=(0.0, 1.02), ncol=3, frameon=False, fontsize=9)
    r = np.array([ratios[k] for k in ratios])
    width = 0.6 * float(np.min(np.diff(times)))
    low.bar(times[fitted], r, width=width, color=np.where(r > UNSEEN, "tab:orange", "tab:blue"))
    low.axhline(UNSEEN, color="tab:orange", linestyle="--", linewidth=1.0)
    low.text(times[0], UNSEEN + 0.03, "unseen above %g" % UNSEEN, va="bottom", ha="left", fontsize=8,
             color="tab:orange")
    low.set_ylim(0.0, max(1.05, float(np.nanmax(r)) + 0.05))
    low.set_ylabel("posterior sd /\nprior sd")
    low.set_xlabel("time (days)")
    low.set_xlim(times[0] - width, times[-1] + width)
    fig.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)
    return path


def applies(idata):
    """Whether the sampling is over a node path's temperatures."""
    return bool(node_keys(idata)) and _toml(idata).get("path", {}).get("kind") == "nodes"
