"""The two samplers over a fit's log posterior (studies.fit.joint.JointProblem).

* ``emcee``: the affine-invariant ensemble sampler (emcee), walkers started
  in a small ball around the MAP drawn from its Laplace covariance. The
  walkers' log densities of one move go to Dask workers through ``DaskPool``
  (emcee's pool protocol, ``map``); the chain is kept in emcee's HDF5 backend,
  so an interrupted sampling continues from its last stored step. Runs
  carry no sensitivities: the ensemble needs no gradient.
* ``nuts``: BlackJAX's No-U-Turn sampler, with window adaptation of the step
  size and a dense mass matrix in the warm-up. Its log density is the model
  on the host through ``jax.pure_callback``, differentiated by a custom VJP
  whose gradient is the runs' exact tangent (-J^T r - dz^T z). Each chain is
  one task on a Dask worker; after its warm-up and every ``every`` draws it
  stores its draws, its state and its adapted parameters in a netCDF file,
  from which a resumed chain goes on.

A point where a run stops (a health check, Newton, a physics event) or that
leaves the fields' ranges has log density -inf: the ensemble rejects the
move, NUTS marks the trajectory divergent; each is counted.
"""
import copy
import importlib
import math
import os
import time

import numpy as np

from ...errors import DependencyMissing


def require(name, extra="sample"):
    """The optional dependency (module) name, or DependencyMissing naming the extra."""
    try:
        module = importlib.import_module(name)
    except ImportError as exc:
        raise DependencyMissing("sampling with %s needs the package %s, which is not installed (%s); install the "
                                "extra: pip install 'movifront[%s]'" % (name, name, exc, extra)) from None
    return module


class LogPosterior:
    """log p(theta | data) for emcee: (log density, per-datum log-likelihood blob)."""

    def __init__(self, problem):
        self.problem = problem

    def __call__(self, theta):
        lp, _, pointwise = self.problem.log_posterior(theta)
        return lp, pointwise


def _call(theta, f):
    return f(theta)


class DaskPool:
    """emcee's pool: map hands each walker's point to a Dask worker; the
    function (the problem with it) is scattered to the workers once."""

    def __init__(self, client):
        self.client = client
        self._func = None
        self._future = None
        self.evaluations = 0
        self.infeasible = 0

    def map(self, func, iterable):
        if func is not self._func:
            self._future = self.client.scatter(func, broadcast=True, hash=False)
            self._func = func
        points = list(iterable)
        futures = self.client.map(_call, points, f=self._future, pure=False)
        out = self.client.gather(futures)
        self.evaluations += len(out)
        self.infeasible += sum(1 for r in out if not np.isfinite(r[0]))
        return out


class CountingPool:
    """The same counting without a cluster."""

    def __init__(self):
        self.evaluations = 0
        self.infeasible = 0

    def map(self, func, iterable):
        out = [func(p) for p in iterable]
        self.evaluations += len(out)
        self.infeasible += sum(1 for r in out if not np.isfinite(r[0]))
        return out


def laplace_starts(problem, theta, cov, n, rng, scale):
    """n starting points from the Laplace normal around theta (scaled), inside the bounds."""
    cov = np.asarray(cov, dtype=float)
    if not np.all(np.isfinite(cov)):
        cov = np.diag(np.where(np.isfinite(np.diag(cov)), np.diag(cov), 1e-4))
    chol = np.linalg.cholesky(cov + 1e-300 * np.eye(len(theta)))
    out = []
    for _ in range(n):
        for _ in range(1000):
            p = theta + scale * chol @ rng.normal(size=len(theta))
            if problem.inside(p):
                break
        else:
            p = np.clip(theta, problem.lower, problem.upper)
        out.append(p)
    return np.array(out)


def run_emcee(problem, theta, cov, *, walkers, draws, seed, path, client=None, progress=False):
    """The ensemble's chain, stored at path (HDF5; None: in memory); resumed when it holds steps.

    Returns (chain (walkers, steps, P), log_prob (walkers, steps),
    blobs (walkers, steps, data), acceptance fraction per walker, pool
    counters, autocorrelation time per parameter).
    """
    emcee = require("emcee")
    emcee_problem = _without_gradient(problem)
    if path is None:   # in memory: nothing to resume
        backend, done = emcee.backends.Backend(), 0
    else:
        backend = emcee.backends.HDFBackend(str(path))
        done = backend.iteration if os.path.exists(str(path)) else 0
    pool = DaskPool(client) if client is not None else CountingPool()
    sampler = emcee.EnsembleSampler(walkers, len(theta), LogPosterior(emcee_problem), pool=pool, backend=backend)
    if done == 0:
        backend.reset(walkers, len(theta))
        rng = np.random.default_rng(seed)
        starts = laplace_starts(problem, theta, cov, walkers, rng, 0.1)
        sampler.random_state = np.random.mtrand.RandomState(seed).get_state()
        sampler.run_mcmc(starts, draws, progress=progress)
    elif done < draws:
        sampler.run_mcmc(None, draws - done, progress=progress)
    chain = np.swapaxes(backend.get_chain(), 0, 1)
    lp = backend.get_log_prob().T
    blobs = np.swapaxes(backend.get_blobs(), 0, 1)
    tau = emcee.autocorr.integrated_time(backend.get_chain(), tol=0, quiet=True)
    return {"chain": chain, "log_prob": lp, "blobs": blobs, "acceptance": backend.accepted / max(1, backend.iteration),
            "evaluations": pool.evaluations, "infeasible": pool.infeasible, "tau": tau, "resumed_at": done}


def _without_gradient(problem):
    p = copy.copy(problem)
    p.jacobian = "none"
    p._cache = {}
    return p


# NUTS ---------------------------------------------------------------------

def _logdensity(problem, counter):
    jax = require("jax")
    jnp = require("jax.numpy")

    n = len(problem.names)

    def host(theta):
        lp, grad, _ = problem.log_posterior(np.asarray(theta, dtype=float), gradient=True)
        counter["evaluations"] += 1
        if not np.isfinite(lp):
            counter["infeasible"] += 1
            return np.float64(-np.inf), np.zeros(n)
        return np.float64(lp), np.asarray(grad, dtype=np.float64)

    shapes = (jax.ShapeDtypeStruct((), jnp.float64), jax.ShapeDtypeStruct((n,), jnp.float64))

    @jax.custom_vjp
    def logdensity(theta):
        return jax.pure_callback(host, shapes, theta)[0]

    def forward(theta):
        lp, grad = jax.pure_callback(host, shapes, theta)
        return lp, grad

    def backward(grad, cotangent):
        return (cotangent * grad,)

    logdensity.defvjp(forward, backward)
    return logdensity


def run_nuts_chain(problem, start, *, tune, draws, seed, path, every=50, max_doublings=8):
    """One NUTS chain from start; its state and draws checkpointed in path
    (netCDF) after the warm-up and every `every` draws, resumed from there.

    Returns a dict of arrays over its draws: theta (draws, P), lp,
    diverging, acceptance_rate, steps (leapfrog steps), energy, tree_depth;
    and step_size, inverse_mass_matrix, evaluations, infeasible.
    """
    jax = require("jax")
    jax.config.update("jax_enable_x64", True)
    blackjax = require("blackjax")
    jnp = require("jax.numpy")

    counter = {"evaluations": 0, "infeasible": 0}
    logdensity = _logdensity(problem, counter)
    stored = _load_chain(path)
    key = jax.random.PRNGKey(seed)
    if stored is None:
        warm_key, key = jax.random.split(key)
        adapt = blackjax.window_adaptation(blackjax.nuts, logdensity, is_mass_matrix_diagonal=False,
                                           initial_step_size=0.1, max_num_doublings=max_doublings)
        (state, params), _ = adapt.run(warm_key, jnp.asarray(start, dtype=jnp.float64), num_steps=tune)
        step_size = float(params["step_size"])
        imm = np.asarray(params["inverse_mass_matrix"], dtype=float)
        position = np.asarray(state.position)
        rows = {k: [] for k in ("theta", "lp", "diverging", "acceptance_rate", "steps", "energy", "tree_depth")}
        _save_chain(path, rows, position, step_size, imm, np.asarray(key), counter)
    else:
        rows, position, step_size, imm, key_data, saved_counts = stored
        counter["evaluations"] += saved_counts[0]
        counter["infeasible"] += saved_counts[1]
        key = jnp.asarray(key_data, dtype=jnp.uint32)
    nuts = blackjax.nuts(logdensity, step_size=step_size, inverse_mass_matrix=jnp.asarray(imm),
                         max_num_doublings=max_doublings)
    state = nuts.init(jnp.asarray(position, dtype=jnp.float64))
    step = jax.jit(nuts.step)
    while len(rows["lp"]) < draws:
        key, sub = jax.random.split(key)
        state, info = step(sub, state)
        rows["theta"].append(np.asarray(state.position))
        rows["lp"].append(float(state.logdensity))
        rows["diverging"].append(bool(info.is_divergent))
        rows["acceptance_rate"].append(float(info.acceptance_rate))
        rows["steps"].append(int(info.num_integration_steps))
        rows["energy"].append(float(info.energy))
        rows["tree_depth"].append(int(info.num_trajectory_expansions))
        if len(rows["lp"]) % every == 0 or len(rows["lp"]) == draws:
            _save_chain(path, rows, np.asarray(state.position), step_size, imm, np.asarray(key), counter)
    out = {k: np.asarray(v) for k, v in rows.items()}
    out.update(step_size=step_size, inverse_mass_matrix=imm, evaluations=counter["evaluations"],
               infeasible=counter["infeasible"])
    return out


def _save_chain(path, rows, position, step_size, imm, key, counter):
    import xarray as xr

    n = len(rows["lp"])
    p = len(position)
    theta = np.asarray(rows["theta"], dtype=float).reshape(n, p)
    ds = xr.Dataset(
        {"theta": (("draw", "parameter"), theta),
         **{k: (("draw",), np.asarray(rows[k], dtype=float if k in ("lp", "acceptance_rate", "energy") else
                                      (np.int8 if k == "diverging" else np.int64)))
            for k in ("lp", "diverging", "acceptance_rate", "steps", "energy", "tree_depth")},
         "position": (("parameter",), np.asarray(position, dtype=float)),
         "inverse_mass_matrix": (("parameter", "parameter2"), np.asarray(imm, dtype=float)),
         "rng_key": (("key",), np.asarray(key).astype(np.uint32).ravel())},
        attrs={"step_size": float(step_size), "evaluations": int(counter["evaluations"]),
               "infeasible": int(counter["infeasible"])})
    tmp = str(path) + ".tmp"
    ds.to_netcdf(tmp, engine="h5netcdf")
    os.replace(tmp, str(path))


def _load_chain(path):
    import xarray as xr

    if not os.path.exists(str(path)):
        return None
    with xr.open_dataset(str(path), engine="h5netcdf") as ds:
        ds = ds.load()
    rows = {"theta": list(ds["theta"].values)}
    for k in ("lp", "acceptance_rate", "energy"):
        rows[k] = [float(v) for v in ds[k].values]
    rows["diverging"] = [bool(v) for v in ds["diverging"].values]
    for k in ("steps", "tree_depth"):
        rows[k] = [int(v) for v in ds[k].values]
    return (rows, ds["position"].values, float(ds.attrs["step_size"]), ds["inverse_mass_matrix"].values,
            ds["rng_key"].values, (int(ds.attrs["evaluations"]), int(ds.attrs["infeasible"])))


def run_nuts(problem, theta, cov, *, chains, tune, draws, seed, folder, client=None, every=50):
    """Every chain, on the client's workers when there is one; chain k
    checkpoints in folder/chain-K.nc."""
    rng = np.random.default_rng(seed)
    starts = laplace_starts(problem, theta, cov, chains, rng, 1.0)
    paths = [os.path.join(str(folder), "chain-%d.nc" % k) for k in range(chains)]
    os.makedirs(str(folder), exist_ok=True)
    args = [(starts[k], dict(tune=tune, draws=draws, seed=int(seed) * 1000 + k, path=paths[k], every=every))
            for k in range(chains)]
    started = time.perf_counter()
    if client is not None:
        shared = client.scatter(problem, broadcast=True, hash=False)
        futures = [client.submit(_chain_task, shared, s, kw, pure=False) for s, kw in args]
        results = client.gather(futures)
    else:
        results = [run_nuts_chain(problem, s, **kw) for s, kw in args]
    for r in results:
        r["wall_time_s"] = time.perf_counter() - started
    return results


def _chain_task(problem, start, kwargs):
    return run_nuts_chain(problem, start, **kwargs)


def autocorrelation_ok(tau, steps, factor=50.0):
    """emcee's rule of thumb: a chain some 50 autocorrelation times long."""
    tau = np.asarray(tau, dtype=float)
    return bool(np.all(np.isfinite(tau)) and steps >= factor * float(np.max(tau))), float(math.nan if not np.all(
        np.isfinite(tau)) else np.max(tau))
