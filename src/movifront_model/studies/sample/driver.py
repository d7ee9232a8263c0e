"""Posterior sampling of fitted config fields: ``sample(...)``.

The problem is a fit's (studies.fit.joint: data sets, priors, per-crystal
fields). Every fitted field needs a proper prior. The MAP fit comes first;
its Laplace covariance starts the samplers (chains.py): emcee's walkers in a
small ball around it, or NUTS chains drawn from it. The evaluations go to
Dask workers (a LocalCluster by default, any scheduler by address).

The draws, in the fields' own units, become an ArviZ InferenceData
(posterior.py) with diagnostics; a sampling is called converged only when
every field passes them. The folder keeps the samplers' state (emcee.h5 or
nuts/chain-K.nc) and sample.json, whose identity (config, data, fields,
priors, sampler settings but the number of draws) a resumed sampling must
match: the same command on the same folder goes on from where it stopped,
and a larger --draws extends it.
"""
import hashlib
import json
import os
import pathlib
import time

import numpy as np

from ...compat import package_version
from ...config import is_node_key
from ...errors import ConfigError
from ...runner import check_output
from ..fit.joint import JointProblem, _datasets, fit_joint, inputs
from ..sweep.driver import _connect, _require_distributed
from . import chains as chains_mod
from .posterior import POSTERIOR_FILE, build_inference_data, write_results

SAMPLE_JSON = "sample.json"
EMCEE_FILE = "emcee.h5"
NUTS_FOLDER = "nuts"
METHODS = ("nuts", "emcee")
WARMUPS = ("laplace", "window")
#: NUTS's warm-up under the Laplace metric: the step size only, which
#: dual averaging settles in some tens of transitions.
NUTS_TUNE = 100


def _identity(problem, settings):
    doc = {"config": problem.base.to_toml(), "names": list(problem.names), "log": list(problem.log),
           "priors": problem.priors.to_list(), "sets": {c: problem.configs[c].to_toml() for c in problem.crystals},
           "data": [[d.name, d.crystal, d.from_rim, d.traverse.positions.tolist(), d.traverse.value.tolist(),
                     d.traverse.sigma.tolist(), d.traverse.spots.tolist(), list(d.traverse.species)]
                    for d in problem.datasets],
           "settings": settings}
    return hashlib.sha256(json.dumps(doc, sort_keys=True, default=repr).encode()).hexdigest()


def sample(config, data, parameters, *, priors=(), log=(), spot=None, from_rim=False, crystal_sets=None,
           method="nuts", walkers=None, chains=None, draws=1000, tune=None, warmup=None, target_accept=None,
           seed=1, out="sample",
           workers=None, scheduler=None, client=None, plots=True, predictive=100, command_line=None,
           progress=False, thresholds=None):
    """Samples the posterior of the fitted fields; returns (InferenceData, Diagnostics).

    method: "emcee" (walkers, default 2 P + 2 rounded up to even and at
    least 16; draws steps of which the first tune, default draws // 4, are
    burn-in) or "nuts" (the default: chains, default 4, tune warm-up steps, then
    draws draws each; warmup "laplace" (the default) keeps the MAP's Laplace covariance
    as the metric and adapts the step size, default tune 100, "window"
    adapts a dense mass matrix too, default tune max(150, draws // 2);
    target_accept: the acceptance the step size is adapted to, default
    0.65 with "laplace", 0.8 with "window"). workers=0 evaluates in this process; otherwise a
    LocalCluster of that many workers (default: one per core, at most the
    walkers or chains) or the cluster at scheduler, or a given client.
    out: the folder; an interrupted sampling there resumes. A config file
    (or dict) may carry [priors] and [[data]] tables (studies.fit.joint.
    inputs); data is None when the latter name the data sets.
    """
    if method not in METHODS:
        raise ConfigError("sample: method must be one of %s, got %r" % (", ".join(METHODS), method))
    nuts_only = [k for k, v in (("--chains", chains), ("--warmup", warmup), ("--target-accept", target_accept))
                 if v is not None]
    if method == "emcee" and nuts_only:
        raise ConfigError("sample: %s serves NUTS; emcee has walkers (--walkers), and its burn-in is its first "
                          "--tune steps" % nuts_only[0])
    if target_accept is not None and (isinstance(target_accept, bool) or not isinstance(target_accept, (int, float))
                                      or not 0.0 < target_accept < 1.0):
        raise ConfigError("sample: target_accept must be a number between 0 and 1 (exclusive), got %r"
                          % (target_accept,))
    if method == "nuts" and walkers is not None:
        raise ConfigError("sample: --walkers serves emcee; NUTS runs --chains chains")
    chains = 4 if chains is None else chains
    warmup = "laplace" if warmup is None else warmup
    if warmup not in WARMUPS:
        raise ConfigError("sample: warmup must be one of %s, got %r" % (", ".join(WARMUPS), warmup))
    for name, v in (("draws", draws), ("chains", chains), ("seed", seed)):
        if isinstance(v, bool) or not isinstance(v, int) or v < (0 if name == "seed" else 1):
            raise ConfigError("sample: %s must be a whole number >= %d, got %r" % (name, 0 if name == "seed" else 1, v))
    started = time.perf_counter()
    config, data, parameters, priors, crystal_sets = inputs(config, data, parameters, priors, crystal_sets, spot,
                                                            from_rim)
    out = pathlib.Path(check_output(out))
    datasets = _datasets(data, spot, from_rim)
    problem = JointProblem(config, datasets, parameters, log, priors, crystal_sets)
    missing = [n for n in problem.names if n not in problem.priors.covered]
    path = [p for p in problem.priors.items if getattr(p, "shared", False)]
    if missing and path and all(is_node_key(n) for n in missing):
        raise ConfigError("sample: the path prior %s is improper on %s (the smoothness prior costs nothing "
                          "for a straight path, so its level is free); add a broad prior on the nodes' level, "
                          "e.g. --prior path=level:%.0f:200 (MEAN:SD in K), or a box or a prior of its own on "
                          "each of them" % (path[0].describe(), ", ".join(missing), float(np.mean(path[0].T))))
    if missing:
        raise ConfigError("sample: every fitted field needs a prior (--prior KEY=KIND:A:B or the config's "
                          "[priors]); none for %s" % ", ".join(missing))
    for p in path:
        p.draw(np.random.default_rng(0), 1)     # a prior that cannot be drawn stops here, before any run
    p = len(problem.names)
    if method == "emcee":
        walkers = walkers if walkers is not None else max(16, 2 * p + 2 + (2 * p + 2) % 2)
        if isinstance(walkers, bool) or not isinstance(walkers, int) or walkers < 2 * p or walkers % 2:
            raise ConfigError("sample: emcee needs an even number of walkers >= %d, got %r" % (2 * p, walkers))
        tune = draws // 4 if tune is None else tune
        settings = {"method": method, "walkers": walkers, "seed": seed}
    else:
        tune = (NUTS_TUNE if warmup == "laplace" else max(150, draws // 2)) if tune is None else tune
        target_accept = chains_mod.TARGET_ACCEPTANCE[warmup] if target_accept is None else float(target_accept)
        settings = {"method": method, "chains": chains, "tune": tune, "seed": seed, "warmup": warmup,
                    "target_accept": target_accept}
    if isinstance(tune, bool) or not isinstance(tune, int) or tune < 0 or (method == "emcee" and tune >= draws):
        raise ConfigError("sample: tune must be a whole number >= 0%s, got %r"
                          % (" and below draws" if method == "emcee" else "", tune))
    identity = _identity(problem, settings)
    state_file = out / SAMPLE_JSON
    if state_file.exists():
        old = json.loads(state_file.read_text())
        if old.get("identity") != identity:
            raise ConfigError("sample: %s holds a different sampling (another config, data, fields, priors or "
                              "sampler settings); give another --out" % out)
    else:
        _clear_state(out)
    state_file.write_text(json.dumps({"identity": identity, "settings": settings, "draws": draws,
                                      "complete": False}, indent=2) + "\n")

    fit = fit_joint(config, datasets, parameters, log=log, priors=priors, crystal_sets=crystal_sets)
    theta_map, cov_theta = fit.extra["theta"], fit.extra["cov_theta"]

    closing = []
    try:
        if client is None and workers != 0:
            distributed = _require_distributed()
            client, closing = _connect(distributed, workers, scheduler, None, walkers if method == "emcee" else chains)
        t0 = time.perf_counter()
        if method == "emcee":
            raw = chains_mod.run_emcee(problem, theta_map, cov_theta, walkers=walkers, draws=draws, seed=seed,
                                       path=out / EMCEE_FILE, client=client, progress=progress)
        else:
            raw = chains_mod.run_nuts(problem, theta_map, cov_theta, chains=chains, tune=tune, draws=draws,
                                      seed=seed, folder=out / NUTS_FOLDER, client=client, warmup=warmup,
                                      target=target_accept)
        sampling_time = time.perf_counter() - t0
        idata, diagnostics = build_inference_data(problem, raw, method, tune, fit, seed,
                                                  thresholds=thresholds, command_line=command_line,
                                                  sampling_time=sampling_time)
        write_results(problem, idata, diagnostics, out, plots=plots, predictive=predictive, client=client,
                      seed=seed)
    finally:
        for thing in closing:
            thing.close()
    diagnostics.wall_time_s = time.perf_counter() - started
    diagnostics.timing = _timing(method, raw)
    state_file.write_text(json.dumps({"identity": identity, "settings": settings, "draws": draws,
                                      "complete": True, "converged": diagnostics.converged,
                                      "reasons": diagnostics.reasons, "infeasible": diagnostics.infeasible,
                                      "evaluations": diagnostics.evaluations,
                                      "sampling_time_s": diagnostics.sampling_time_s,
                                      "timing": diagnostics.timing,
                                      "movifront_version": package_version(), "command_line": command_line},
                                     indent=2) + "\n")
    return idata, diagnostics


def _timing(method, raw):
    """Where the sampling's time went: emcee's moves (every round trip to
    the workers) against the evaluations in the workers; NUTS the slowest
    chain's warm-up and drawing, and over all chains the share of their time
    spent in the model (the rest is JAX, the callbacks and the checkpoints)."""
    if method == "emcee":
        return {k: round(float(v), 3) for k, v in raw["timing"].items()}
    t = [r["timing"] for r in raw]
    return {"warmup_s": round(max(c["warmup_s"] for c in t), 3),
            "drawing_s": round(max(c["drawing_s"] for c in t), 3),
            "warmup_evaluations": int(sum(c["warmup_evaluations"] for c in t)),
            "model_share": round(sum(c["host_s"] for c in t) / max(1e-9, sum(c["chain_s"] for c in t)), 3)}


def _clear_state(out):
    """A new sampling in a folder: no sampler state of another may be resumed."""
    for f in [out / EMCEE_FILE] + sorted((out / NUTS_FOLDER).glob("chain-*.nc")):
        if f.exists():
            os.remove(f)
