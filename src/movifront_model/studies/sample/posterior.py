"""A sampling's results: the ArviZ InferenceData, its diagnostics, the
summary table, the corner plot and the posterior predictive bands.

DIR/posterior.nc (ArviZ's netCDF form, h5netcdf) holds the groups
posterior (every fitted field in its own units, dims chain, draw),
prior (draws from the priors), observed_data (value and sigma per datum,
with its data set, crystal, species and position as coordinates),
log_likelihood (per datum) and sample_stats (lp; for NUTS diverging,
acceptance_rate, n_steps, energy, tree_depth, step_size); every group's
attributes carry the config as TOML, the versions, the sampler and its
settings, the diagnostics' verdict and the counts of evaluations and of
infeasible points (a run that stopped, or outside the ranges).

Convergence: a field passes when its rank-normalised split R-hat is at most
``rhat`` (1.01), its bulk and tail ESS at least ``ess`` (400) and, for
emcee, the kept steps number at least 50 integrated autocorrelation times;
NUTS also wants no divergent transition after the warm-up. A sampling is
converged only when every field passes; otherwise the reasons are listed.
"""
import json
import math
import os
import warnings
from dataclasses import dataclass, field
from importlib.metadata import version

import numpy as np

from ...compat import package_version
from ..fit.joint import crystal_evaluate
from . import envelope
from .chains import require

THRESHOLDS = {"rhat": 1.01, "ess": 400.0, "tau_factor": 50.0}
POSTERIOR_FILE = "posterior.nc"
SUMMARY_FILE = "summary.csv"
SUMMARY_TEXT = "summary.txt"
CORNER_FILE = "corner.png"
PREDICTIVE_FILE = "predictive.png"
HDI_PROB = 0.94


def version_of(name):
    try:
        return version(name)
    except Exception:
        return "unknown"


def arviz():
    with warnings.catch_warnings():
        # ArviZ announces its coming refactor on import.
        warnings.simplefilter("ignore", FutureWarning)
        return require("arviz")


@dataclass
class Diagnostics:
    method: str
    rhat: dict
    ess_bulk: dict
    ess_tail: dict
    converged: bool
    reasons: list
    evaluations: int
    infeasible: int
    divergences: int = 0
    tau: dict = field(default_factory=dict)
    sampling_time_s: float = 0.0
    wall_time_s: float = 0.0
    summary: object = None
    #: Where the sampling's time went (seconds): NUTS the chains' warm-up and
    #: drawing and the model's share of them; emcee the moves' round trips
    #: and the workers' evaluations within them.
    timing: dict = field(default_factory=dict)
    #: Over a node path: posterior sd / prior sd per fitted node
    #: temperature (envelope.identifiability), and warnings on what the
    #: data cannot see (they do not make a sampling unconverged).
    identifiability: dict = field(default_factory=dict)
    warnings: list = field(default_factory=list)

    def ess_per_second(self):
        return {n: v / self.sampling_time_s for n, v in self.ess_bulk.items()} if self.sampling_time_s else {}

    def report(self):
        lines = [self.summary.to_string(float_format=lambda v: "%.5g" % v)] if self.summary is not None else []
        lines.append("%s: %d evaluations, %d infeasible (a run stopped or a point outside the ranges)%s; "
                     "%.1f s sampling" % (self.method, self.evaluations, self.infeasible,
                                          ", %d divergences" % self.divergences if self.method == "nuts" else "",
                                          self.sampling_time_s))
        if self.tau:
            lines.append("autocorrelation time (steps): " + ", ".join("%s %.1f" % kv for kv in self.tau.items()))
        if self.identifiability:
            lines.append("posterior sd / prior sd per node: " +
                         ", ".join("%s %.2f" % kv for kv in self.identifiability.items()))
        lines.extend("warning: " + w for w in self.warnings)
        lines.append("converged" if self.converged else "NOT converged: " + "; ".join(self.reasons))
        return "\n".join(lines)


def _values(problem, theta):
    """Field values (..., P) from theta (..., P)."""
    theta = np.asarray(theta, dtype=float)
    out = np.empty_like(theta)
    for i, n in enumerate(problem.names):
        out[..., i] = np.exp(theta[..., i]) if n in problem.log else theta[..., i] * problem.scale[i]
    return out


def _observed(problem):
    ds_name, crystal, species, position = [], [], [], []
    for d in problem.datasets:
        t = d.traverse
        ds_name += [d.name] * len(t)
        crystal += [d.crystal] * len(t)
        species += [t.species[i] for i in t.species_index]
        position += list(t.positions[t.row])
    return {"dataset": np.array(ds_name), "crystal": np.array(crystal), "species": np.array(species),
            "position_um": np.array(position, dtype=float)}


def build_inference_data(problem, raw, method, tune, fit, seed, thresholds=None, command_line=None,
                         sampling_time=0.0):
    az = arviz()
    limits = dict(THRESHOLDS, **(thresholds or {}))
    names = list(problem.names)
    if method == "emcee":
        theta = raw["chain"][:, tune:]
        lp = raw["log_prob"][:, tune:]
        loglik = raw["blobs"][:, tune:]
        stats = {"lp": lp}
        evaluations, infeasible, divergences = raw["evaluations"], raw["infeasible"], 0
    else:
        theta = np.stack([r["theta"] for r in raw])
        lp = np.stack([r["lp"] for r in raw])
        stats = {"lp": lp, "diverging": np.stack([r["diverging"] for r in raw]).astype(bool),
                 "acceptance_rate": np.stack([r["acceptance_rate"] for r in raw]),
                 "n_steps": np.stack([r["steps"] for r in raw]), "energy": np.stack([r["energy"] for r in raw]),
                 "tree_depth": np.stack([r["tree_depth"] for r in raw]),
                 "step_size": np.stack([np.full(len(r["lp"]), r["step_size"]) for r in raw])}
        evaluations = sum(r["evaluations"] for r in raw)
        infeasible = sum(r["infeasible"] for r in raw)
        divergences = int(stats["diverging"].sum())
        loglik = np.stack([r["loglik"] for r in raw])
    values = _values(problem, theta)
    posterior = {n: values[..., i] for i, n in enumerate(names)}
    rng = np.random.default_rng(seed + 7)
    prior_draws = problem.priors.draw(rng, 1000)
    prior = {n: np.asarray(prior_draws[n])[None, :] for n in names}
    obs = _observed(problem)
    attrs = {"config_toml": problem.base.to_toml(), "movifront_version": package_version(),
             "arviz_version": version_of("arviz"), "sampler": method,
             "sampler_version": version_of("emcee" if method == "emcee" else "blackjax"),
             "fitted": json.dumps(names), "log": json.dumps(list(problem.log)),
             "priors": json.dumps(problem.priors.to_list()), "map_estimate": json.dumps(fit.estimate),
             "crystals": json.dumps({c: problem.configs[c].to_toml() for c in problem.crystals}),
             "evaluations": int(evaluations), "infeasible": int(infeasible), "seed": int(seed),
             "tune": int(tune), "command_line": command_line or ""}
    if method == "nuts":
        attrs["jax_version"] = version_of("jax")
    idata = az.from_dict(
        posterior=posterior, prior=prior,
        observed_data={"value": problem.value, "sigma": problem.sigma},
        log_likelihood={"data": loglik}, sample_stats=stats,
        coords={"datum": np.arange(problem.rows)}, dims={"value": ["datum"], "sigma": ["datum"], "data": ["datum"]},
        attrs=attrs)
    idata.observed_data = idata.observed_data.assign_coords({k: ("datum", v) for k, v in obs.items()})
    summary = az.summary(idata, var_names=names, hdi_prob=HDI_PROB, kind="all", round_to="none")
    rhat = {n: float(summary.loc[n, "r_hat"]) for n in names}
    ess_bulk = {n: float(summary.loc[n, "ess_bulk"]) for n in names}
    ess_tail = {n: float(summary.loc[n, "ess_tail"]) for n in names}
    reasons = []
    for n in names:
        if not rhat[n] <= limits["rhat"]:
            reasons.append("%s: R-hat %.4g > %g" % (n, rhat[n], limits["rhat"]))
        if not min(ess_bulk[n], ess_tail[n]) >= limits["ess"]:
            reasons.append("%s: ESS bulk %.0f, tail %.0f < %g" % (n, ess_bulk[n], ess_tail[n], limits["ess"]))
    tau = {}
    if method == "emcee":
        emcee = require("emcee")
        kept = theta.shape[1]
        t = emcee.autocorr.integrated_time(np.swapaxes(theta, 0, 1), tol=0, quiet=True)
        tau = {n: float(v) for n, v in zip(names, t)}
        for n in names:
            if not (math.isfinite(tau[n]) and kept >= limits["tau_factor"] * tau[n]):
                reasons.append("%s: %d kept steps < %g autocorrelation times (%.1f)"
                               % (n, kept, limits["tau_factor"], tau[n]))
    if divergences:
        reasons.append("%d divergent transitions after the warm-up (shorter steps: a higher --target-accept, "
                       "e.g. 0.9, or --warmup window)" % divergences)
    diagnostics = Diagnostics(method, rhat, ess_bulk, ess_tail, not reasons, reasons, int(evaluations),
                              int(infeasible), divergences, tau, sampling_time)
    diagnostics.summary = summary
    for group in idata.groups():
        getattr(idata, group).attrs.update(attrs)
    if envelope.applies(idata):
        diagnostics.identifiability = envelope.identifiability(idata)
        diagnostics.warnings = [w for w in [envelope.unseen_warning(diagnostics.identifiability)] if w]
    for group in idata.groups():
        getattr(idata, group).attrs.update(converged=int(diagnostics.converged),
                                           diagnostics=json.dumps({"reasons": reasons, "rhat": rhat,
                                                                   "ess_bulk": ess_bulk, "ess_tail": ess_tail,
                                                                   "tau": tau, "divergences": divergences,
                                                                   "identifiability": diagnostics.identifiability,
                                                                   "warnings": diagnostics.warnings}))
    return idata, diagnostics


def write_results(problem, idata, diagnostics, out, plots=True, predictive=100, client=None, seed=0):
    summary = diagnostics.summary
    summary.to_csv(out / SUMMARY_FILE)
    (out / SUMMARY_TEXT).write_text(diagnostics.report() + "\n")
    # Written beside and moved over: a reader of the old file keeps it, and
    # an interruption never leaves half a file.
    tmp = out / (POSTERIOR_FILE + ".tmp")
    idata.to_netcdf(str(tmp), engine="h5netcdf")
    os.replace(str(tmp), str(out / POSTERIOR_FILE))
    if plots:
        if envelope.applies(idata):
            envelope.envelope_figure(idata, out / envelope.ENVELOPE_FILE)
        corner(idata, list(problem.names), out / CORNER_FILE)
        if predictive:
            bands = predictive_bands(problem, idata, predictive, client, seed)
            predictive_figure(problem, bands, out / PREDICTIVE_FILE)


def corner(idata, names, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    az = arviz()
    with warnings.catch_warnings():
        # ArviZ's plots call matplotlib APIs that newer releases deprecate.
        warnings.simplefilter("ignore", DeprecationWarning)
        if len(names) == 1:
            ax = az.plot_posterior(idata, var_names=names, hdi_prob=HDI_PROB)
            fig = np.ravel(ax)[0].figure
        else:
            axes = az.plot_pair(idata, var_names=names, kind="kde", marginals=True,
                                figsize=(2.6 * len(names) + 1, 2.6 * len(names) + 1))
            fig = np.ravel(axes)[0].figure
        fig.savefig(path, dpi=100)
    plt.close(fig)


def predictive_bands(problem, idata, n, client, seed):
    """Per data set and species: positions and the 5, 50, 95 % quantiles of the
    model's zoning (through the data set's spot) over n posterior draws."""
    post = idata.posterior
    names = list(problem.names)
    draws = np.stack([post[nm].values.ravel() for nm in names], axis=1)
    rng = np.random.default_rng(seed + 11)
    pick = draws[rng.choice(len(draws), size=min(n, len(draws)), replace=False)]
    grids = {}
    tasks = []
    for c in problem.crystals:
        samplers = []
        for d in problem.datasets:
            if d.crystal != c:
                continue
            t = d.traverse
            spot = float(np.max(t.spots)) if len(t.spots) else 0.0
            hi = float(t.positions.max())
            x = np.linspace(min(0.0, float(t.positions.min())), hi, 120)
            grids[d.name] = x
            for s in t.species:
                samplers.append((x, [s] * len(x), np.full(len(x), spot), d.from_rim))
        for v in pick:
            cfg = problem.crystal_config(c, dict(zip(names, v)))
            tasks.append((c, (cfg, [], samplers, False)))
    if client is not None:
        futures = [client.submit(crystal_evaluate, *args, pure=False) for _, args in tasks]
        answers = client.gather(futures)
    else:
        answers = [crystal_evaluate(*args) for _, args in tasks]
    curves = {}
    for (c, _), a in zip(tasks, answers):
        if a["status"] != "ok":
            continue
        k = 0
        for d in problem.datasets:
            if d.crystal != c:
                continue
            for s in d.traverse.species:
                curves.setdefault((d.name, s), []).append(a["parts"][k][0])
                k += 1
    bands = {}
    for key, rows in curves.items():
        q = np.quantile(np.array(rows), [0.05, 0.5, 0.95], axis=0)
        bands[key] = (grids[key[0]], q)
    return bands


def predictive_figure(problem, bands, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    nd = len(problem.datasets)
    ns = max(len(d.traverse.species) for d in problem.datasets)
    fig, axes = plt.subplots(nd, ns, figsize=(4.0 * ns, 3.0 * nd), squeeze=False)
    for i, d in enumerate(problem.datasets):
        t = d.traverse
        for j, s in enumerate(t.species):
            ax = axes[i, j]
            sel = t.species_index == j
            if (d.name, s) in bands:
                x, q = bands[(d.name, s)]
                ax.fill_between(x, q[0], q[2], color="C0", alpha=0.3, lw=0, label="90 % predictive")
                ax.plot(x, q[1], color="C0", lw=1.2, label="median")
            ax.errorbar(t.positions[t.row[sel]], t.value[sel], yerr=t.sigma[sel], fmt="o", ms=2.5, color="0.25",
                        label="data")
            ax.set_title("%s: %s" % (d.name, s), fontsize="small")
            ax.set_xlabel("distance from %s (um)" % ("rim" if d.from_rim else "centre"))
            if j == 0:
                ax.set_ylabel("crystal / initial melt")
        for j in range(len(t.species), ns):
            axes[i, j].axis("off")
    axes[0, 0].legend(fontsize="x-small")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
