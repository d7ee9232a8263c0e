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
import sys
import time

import numpy as np

from ...errors import DependencyMissing


def require(name, extra="sample"):
    """The optional dependency (module) name, or DependencyMissing naming the extra."""
    try:
        module = importlib.import_module(name)
    except ImportError as exc:
        if name == "blackjax" and sys.version_info < (3, 10):
            raise DependencyMissing("NUTS needs BlackJAX, which needs Python 3.10 or later (this is %d.%d); "
                                    "sample with --method emcee (method=\"emcee\")" % sys.version_info[:2]) from None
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


def _call_batch(points, f):
    """One task's share of a move: the log densities of several walkers, and
    the seconds they took in the worker."""
    t = time.perf_counter()
    out = [f(p) for p in points]
    return out, time.perf_counter() - t


class DaskPool:
    """emcee's pool: map splits the walkers' points of one move into one
    batch per worker thread (a task each: one round trip per worker, not
    per walker); the function (the problem with it) is scattered to the
    workers once. Counts the evaluations, the infeasible ones, the moves'
    wall time and the time spent in the workers' evaluations."""

    def __init__(self, client):
        self.client = client
        self._func = None
        self._future = None
        self.evaluations = 0
        self.infeasible = 0
        self.map_time = 0.0
        self.task_time = 0.0
        self.slots = max(1, sum(client.nthreads().values()))

    def map(self, func, iterable):
        t = time.perf_counter()
        if func is not self._func:
            self._future = self.client.scatter(func, broadcast=True, hash=False)
            self._func = func
        points = list(iterable)
        batches = [b for b in np.array_split(np.arange(len(points)), min(self.slots, len(points))) if len(b)]
        futures = [self.client.submit(_call_batch, [points[i] for i in b], self._future, pure=False)
                   for b in batches]
        out = []
        for rows, spent in self.client.gather(futures):
            out.extend(rows)
            self.task_time += spent
        self.evaluations += len(out)
        self.infeasible += sum(1 for r in out if not np.isfinite(r[0]))
        self.map_time += time.perf_counter() - t
        return out


class CountingPool:
    """The same counting without a cluster."""

    def __init__(self):
        self.evaluations = 0
        self.infeasible = 0
        self.map_time = 0.0
        self.task_time = 0.0

    def map(self, func, iterable):
        t = time.perf_counter()
        out = [func(p) for p in iterable]
        self.evaluations += len(out)
        self.infeasible += sum(1 for r in out if not np.isfinite(r[0]))
        self.map_time += time.perf_counter() - t
        self.task_time += time.perf_counter() - t
        return out


def laplace_starts(problem, theta, cov, n, rng, scale):
    """n starting points from the Laplace normal around theta (scaled), inside the bounds."""
    chol = laplace_factor(cov, len(theta))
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
            "evaluations": pool.evaluations, "infeasible": pool.infeasible, "tau": tau, "resumed_at": done,
            "timing": {"moves_s": pool.map_time, "evaluating_s": pool.task_time}}


def _without_gradient(problem):
    p = copy.copy(problem)
    p.jacobian = "none"
    p._cache = {}
    return p


# NUTS ---------------------------------------------------------------------

def _logdensity(problem, counter, shift, chol):
    """The log density of u, theta = shift + chol u, and its gradient
    chol^T grad_theta, through one host callback per point."""
    jax = require("jax")
    jnp = require("jax.numpy")

    n = len(problem.names)

    def host(u):
        t = time.perf_counter()
        theta = shift + chol @ np.asarray(u, dtype=float)
        lp, grad, pointwise = problem.log_posterior(theta, gradient=True)
        counter["evaluations"] += 1
        counter["host_s"] += time.perf_counter() - t
        # The draws' per-datum log-likelihood: a transition's new state is
        # one of the points it evaluated.
        counter["pointwise"][np.asarray(u, dtype=np.float64).tobytes()] = pointwise
        if not np.isfinite(lp):
            counter["infeasible"] += 1
            return np.float64(-np.inf), np.zeros(n)
        return np.float64(lp), np.asarray(chol.T @ grad, dtype=np.float64)

    shapes = (jax.ShapeDtypeStruct((), jnp.float64), jax.ShapeDtypeStruct((n,), jnp.float64))

    @jax.custom_vjp
    def logdensity(u):
        return jax.pure_callback(host, shapes, u)[0]

    def forward(u):
        lp, grad = jax.pure_callback(host, shapes, u)
        return lp, grad

    def backward(grad, cotangent):
        return (cotangent * grad,)

    logdensity.defvjp(forward, backward)
    return logdensity


def _transition(jax, blackjax, logdensity, max_doublings):
    """One NUTS transition, jitted once per chain: (key, state, step size,
    inverse mass matrix) -> (state, info); the warm-up and the draws share it."""
    kernel = blackjax.mcmc.nuts.build_kernel()

    @jax.jit
    def transition(key, state, step_size, imm):
        return kernel(key, state, logdensity, step_size, imm, max_doublings)

    return transition


def _step_size_warmup(jax, jnp, blackjax, transition, state, tune, key, target):
    """tune NUTS transitions under the unit metric, the step size adapted by
    BlackJAX's dual averaging to the target acceptance: (state, step size)."""
    da_init, da_update, da_final = blackjax.adaptation.step_size.dual_averaging_adaptation(target)
    update = jax.jit(da_update)
    unit = jnp.eye(len(state.position))
    da = da_init(1.0)
    for sub in jax.random.split(key, max(tune, 1))[:tune]:
        state, info = transition(sub, state, jnp.exp(da.log_step_size), unit)
        da = update(da, info.acceptance_rate)
    return state, float(da_final(da)) if tune else 1.0


#: The acceptance NUTS's step size is adapted to: under the Laplace metric the
#: posterior is near a unit normal, for which some 0.65 is the most efficient
#: (longer steps, shorter trajectories: a third fewer runs a draw than at 0.8
#: in benchmarks/model/sample_bench.py, with no fewer effective draws); Stan's
#: 0.8 with the windowed adaptation of a posterior less normal.
TARGET_ACCEPTANCE = {"laplace": 0.65, "window": 0.8}


def run_nuts_chain(problem, start, *, tune, draws, seed, path, every=50, max_doublings=8, shift=None, chol=None,
                   warmup="laplace", target=None):
    """One NUTS chain from start; its state and draws checkpointed in path
    (netCDF) after the warm-up and every `every` draws, resumed from there.

    The chain moves u with theta = shift + chol u (default: u = theta): given
    the MAP and the Cholesky factor of its Laplace covariance, the posterior
    is near unit scale and uncorrelated in u. warmup "laplace" keeps that
    metric (the unit matrix in u: the Laplace covariance in theta) and
    adapts only the step size (dual averaging over tune steps), which a
    short warm-up does well; "window" runs BlackJAX's window adaptation of
    the step size and a dense mass matrix (Stan's schedule), for a posterior
    its Laplace normal describes poorly, at the price of a longer warm-up.
    target: the acceptance the step size is adapted to (default
    TARGET_ACCEPTANCE of the warm-up); higher makes shorter steps, the
    remedy for divergent transitions.

    Returns a dict of arrays over its draws: theta (draws, P), lp,
    diverging, acceptance_rate, steps (leapfrog steps), energy, tree_depth,
    loglik (draws, data: the per-datum log-likelihood); and step_size,
    inverse_mass_matrix (of u), evaluations, infeasible and the time split
    (timing: warm-up and drawing seconds, the seconds spent in the model on
    the host, the warm-up's evaluations).
    """
    jax = require("jax")
    jax.config.update("jax_enable_x64", True)
    blackjax = require("blackjax")
    jnp = require("jax.numpy")

    began = time.perf_counter()
    n = len(problem.names)
    counter = {"evaluations": 0, "infeasible": 0, "host_s": 0.0, "pointwise": {}}
    stored = _load_chain(path)
    key = jax.random.PRNGKey(seed)
    timing = {"warmup_s": 0.0, "warmup_evaluations": 0}
    transition = None
    if stored is None:
        shift = np.zeros(n) if shift is None else np.asarray(shift, dtype=float)
        chol = np.eye(n) if chol is None else np.asarray(chol, dtype=float)
        logdensity = _logdensity(problem, counter, shift, chol)
        u0 = np.linalg.solve(chol, np.asarray(start, dtype=float) - shift)
        warm_key, key = jax.random.split(key)
        target = TARGET_ACCEPTANCE[warmup] if target is None else float(target)
        if warmup == "window":
            adapt = blackjax.window_adaptation(blackjax.nuts, logdensity, is_mass_matrix_diagonal=False,
                                               initial_step_size=1.0, target_acceptance_rate=target,
                                               max_num_doublings=max_doublings)
            (state, params), _ = adapt.run(warm_key, jnp.asarray(u0, dtype=jnp.float64), num_steps=tune)
            step_size = float(params["step_size"])
            imm = np.asarray(params["inverse_mass_matrix"], dtype=float)
        else:
            transition = _transition(jax, blackjax, logdensity, max_doublings)
            state = blackjax.nuts.init(jnp.asarray(u0, dtype=jnp.float64), logdensity)
            state, step_size = _step_size_warmup(jax, jnp, blackjax, transition, state, tune, warm_key, target)
            imm = np.eye(n)
        position = np.asarray(state.position)
        rows = {k: [] for k in ("theta", "lp", "diverging", "acceptance_rate", "steps", "energy", "tree_depth",
                                "loglik")}
        timing = {"warmup_s": time.perf_counter() - began, "warmup_evaluations": counter["evaluations"]}
        _save_chain(path, rows, position, step_size, imm, np.asarray(key), counter, shift, chol, timing)
    else:
        rows, position, step_size, imm, key_data, saved_counts, shift, chol, timing = stored
        logdensity = _logdensity(problem, counter, shift, chol)
        counter["evaluations"] += saved_counts[0]
        counter["infeasible"] += saved_counts[1]
        key = jnp.asarray(key_data, dtype=jnp.uint32)
    if transition is None:
        transition = _transition(jax, blackjax, logdensity, max_doublings)
    state = blackjax.nuts.init(jnp.asarray(position, dtype=jnp.float64), logdensity)
    step_size_j, imm_j = jnp.asarray(step_size, dtype=jnp.float64), jnp.asarray(imm, dtype=jnp.float64)
    drawing = time.perf_counter()
    last = None
    while len(rows["lp"]) < draws:
        key, sub = jax.random.split(key)
        counter["pointwise"].clear()
        state, info = transition(sub, state, step_size_j, imm_j)
        at = np.asarray(state.position, dtype=np.float64)
        pointwise = counter["pointwise"].get(at.tobytes())
        if pointwise is None and last is not None and last[0] == at.tobytes():
            pointwise = last[1]   # the chain stayed where it was
        elif pointwise is None:   # where a resumed chain or the warm-up left it
            pointwise = problem.log_posterior(shift + chol @ at)[2]
            counter["evaluations"] += 1
        last = (at.tobytes(), pointwise)
        rows["loglik"].append(pointwise)
        rows["theta"].append(shift + chol @ at)
        rows["lp"].append(float(state.logdensity))
        rows["diverging"].append(bool(info.is_divergent))
        rows["acceptance_rate"].append(float(info.acceptance_rate))
        rows["steps"].append(int(info.num_integration_steps))
        rows["energy"].append(float(info.energy))
        rows["tree_depth"].append(int(info.num_trajectory_expansions))
        if len(rows["lp"]) % every == 0 or len(rows["lp"]) == draws:
            _save_chain(path, rows, np.asarray(state.position), step_size, imm, np.asarray(key), counter, shift,
                        chol, timing)
    out = {k: np.asarray(v) for k, v in rows.items()}
    timing = dict(timing, drawing_s=time.perf_counter() - drawing, host_s=counter["host_s"],
                  chain_s=time.perf_counter() - began)
    out.update(step_size=step_size, inverse_mass_matrix=imm, evaluations=counter["evaluations"],
               infeasible=counter["infeasible"], timing=timing)
    return out


def _save_chain(path, rows, position, step_size, imm, key, counter, shift, chol, timing):
    import xarray as xr

    n = len(rows["lp"])
    p = len(position)
    theta = np.asarray(rows["theta"], dtype=float).reshape(n, p)
    loglik = np.asarray(rows["loglik"], dtype=float).reshape(n, -1) if n else np.zeros((0, 0))
    ds = xr.Dataset(
        {"theta": (("draw", "parameter"), theta),
         "loglik": (("draw", "datum"), loglik),
         **{k: (("draw",), np.asarray(rows[k], dtype=float if k in ("lp", "acceptance_rate", "energy") else
                                      (np.int8 if k == "diverging" else np.int64)))
            for k in ("lp", "diverging", "acceptance_rate", "steps", "energy", "tree_depth")},
         "position": (("parameter",), np.asarray(position, dtype=float)),
         "inverse_mass_matrix": (("parameter", "parameter2"), np.asarray(imm, dtype=float)),
         "shift": (("parameter",), np.asarray(shift, dtype=float)),
         "chol": (("parameter", "parameter2"), np.asarray(chol, dtype=float)),
         "rng_key": (("key",), np.asarray(key).astype(np.uint32).ravel())},
        attrs={"step_size": float(step_size), "evaluations": int(counter["evaluations"]),
               "infeasible": int(counter["infeasible"]), "warmup_s": float(timing["warmup_s"]),
               "warmup_evaluations": int(timing["warmup_evaluations"])})
    tmp = str(path) + ".tmp"
    ds.to_netcdf(tmp, engine="h5netcdf")
    os.replace(tmp, str(path))


def _load_chain(path):
    import xarray as xr

    if not os.path.exists(str(path)):
        return None
    with xr.open_dataset(str(path), engine="h5netcdf") as ds:
        ds = ds.load()
    rows = {"theta": list(ds["theta"].values), "loglik": list(ds["loglik"].values)}
    for k in ("lp", "acceptance_rate", "energy"):
        rows[k] = [float(v) for v in ds[k].values]
    rows["diverging"] = [bool(v) for v in ds["diverging"].values]
    for k in ("steps", "tree_depth"):
        rows[k] = [int(v) for v in ds[k].values]
    timing = {"warmup_s": float(ds.attrs["warmup_s"]), "warmup_evaluations": int(ds.attrs["warmup_evaluations"])}
    return (rows, ds["position"].values, float(ds.attrs["step_size"]), ds["inverse_mass_matrix"].values,
            ds["rng_key"].values, (int(ds.attrs["evaluations"]), int(ds.attrs["infeasible"])),
            ds["shift"].values, ds["chol"].values, timing)


def laplace_factor(cov, n):
    """The lower Cholesky factor of a Laplace covariance; where it is not
    finite, of its finite variances alone (1e-4 for the others)."""
    cov = np.asarray(cov, dtype=float)
    if not np.all(np.isfinite(cov)):
        cov = np.diag(np.where(np.isfinite(np.diag(cov)), np.diag(cov), 1e-4))
    return np.linalg.cholesky(0.5 * (cov + cov.T) + 1e-300 * np.eye(n))


def run_nuts(problem, theta, cov, *, chains, tune, draws, seed, folder, client=None, every=50, warmup="laplace",
             target=None):
    """Every chain, on the client's workers when there is one; chain k
    checkpoints in folder/chain-K.nc. The chains move in the coordinates
    the MAP theta and its Laplace covariance whiten."""
    rng = np.random.default_rng(seed)
    starts = laplace_starts(problem, theta, cov, chains, rng, 1.0)
    chol = laplace_factor(cov, len(theta))
    paths = [os.path.join(str(folder), "chain-%d.nc" % k) for k in range(chains)]
    os.makedirs(str(folder), exist_ok=True)
    args = [(starts[k], dict(tune=tune, draws=draws, seed=int(seed) * 1000 + k, path=paths[k], every=every,
                             shift=np.asarray(theta, dtype=float), chol=chol, warmup=warmup, target=target))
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
