"""Fits with priors and over several data sets at once.

A data set is one measured traverse of one crystal. Data sets of one crystal
share its run (one run, several files: traverses of one grain); crystals of
one rock share the config (the temperature path, the melt, the property set)
and each has its own run, with its own changes (``CRYSTAL:KEY=VALUE``, e.g.
its grid or seed) and its own fitted nuisance fields, named ``CRYSTAL:KEY``
(e.g. ``B:path.hold_days``); an unprefixed name is shared by every crystal.

The unknowns theta are the fitted names, each scaled by its start value or
as its logarithm (``--log``, and every field with a lognormal prior). The
residuals are the data's (model - value) / sigma of every data set in turn,
then the priors' standardised residuals (``priors``), so one Jacobian, exact
from each run's forward sensitivities, serves least squares, its Laplace
covariance and the gradient of the log posterior a sampler needs:

    log p(theta | data) = -(r.r + z.z) / 2 + log |dx/dtheta| (fields fitted
    as a log, whose prior is on the value) + const.

A crystal's run goes to a Dask worker when an evaluation has several and a
client is given; a run that stops (a health check, Newton, the crystal
dissolving) makes the point infeasible: NaN residuals for least squares,
a log density of -inf for a sampler, and it is counted.
"""
import math
import os
import time

import numpy as np

from ... import properties
from ...config import flatten, load_config, load_with_tables, parse_override, suggest
from ...errors import ConfigError, DataError, Interrupted, RunStopped
from ...properties.parameters import field_range
from ...output import folder
from ...runner import check_output
from ...runner import run_records
from . import fitting, pathpriors
from .fitting import (FitResult, ScaledUnknowns, correlation_of, field_value, gauss_newton_covariance, split_names,
                      write_outputs)
from .priors import Priors, parse_prior, parse_table
from .traverse import Traverse, records_zoning

SEPARATOR = ":"


class DataSet:
    """A traverse of a crystal: name, crystal, the Traverse, from_rim."""

    def __init__(self, name, traverse, crystal=None, from_rim=False):
        self.name = str(name)
        self.crystal = str(crystal if crystal is not None else self.name.split("/")[0])
        self.traverse = traverse
        self.from_rim = bool(from_rim)

    def __len__(self):
        return len(self.traverse)


def parse_data(item, spot=None, from_rim=False, columns=None, origin=None):
    """A DataSet from "FILE" or "NAME=FILE"; NAME is CRYSTAL or CRYSTAL/TRAVERSE
    (columns, origin: how the file is read, as Traverse.read)."""
    text = str(item)
    name, sep, path = text.partition("=")
    if not sep:
        name, path = None, text
    elif not name.strip() or not path.strip() or SEPARATOR in name:
        raise ConfigError("--data %r: expected FILE or NAME=FILE (NAME: CRYSTAL or CRYSTAL/TRAVERSE)" % text)
    traverse = Traverse.read(path.strip(), spot=spot, columns=columns, origin=origin)
    return DataSet(name.strip() if name else "data", traverse, from_rim=from_rim)


def split_name(name):
    """(crystal or None, config key) of a fitted name or a per-crystal setting."""
    head, sep, key = name.partition(SEPARATOR)
    return (head, key) if sep else (None, name)


def crystal_evaluate(cfg, keys, samplers, sens):
    """One crystal's run at cfg, its zoning sampled for each data set.

    samplers: per data set (positions, species indices by name, spots,
    from_rim); returns {"status": "ok", "parts": [(model, jac)], "radius",
    "front", "rim", "species"} or {"status": "stopped", "message"}. Runs in a
    Dask worker as well as here: plain arrays in and out.
    """
    cfg = cfg.replace({"sensitivity.parameters": list(keys) if sens else []})
    try:
        # The run's records, no Dataset: its parameters are keys, in their order.
        run = run_records(cfg)
        species = list(run.model.species)
        zoning = records_zoning(run.raw, sens)
    except Interrupted:
        raise
    except (RunStopped, DataError, ConfigError, ArithmeticError, ValueError, MemoryError) as exc:
        # A point far out in a sampler's exploration may also make the run's
        # own arithmetic give up (an overflow, a remedy grid too large to
        # allocate): infeasible like a stopped run, and counted as one.
        return {"status": "stopped", "message": "%s: %s" % (type(exc).__name__, exc)}
    parts = []
    for positions, names, spots, from_rim in samplers:
        missing = [n for n in names if n not in species]
        if missing:
            raise DataError("column %r is no species of the property set %r (it has: %s)"
                            % (missing[0], run.pset.name, ", ".join(species)))
        idx = np.array([species.index(n) for n in names], dtype=int)
        parts.append(zoning.sample(positions, idx, spots, from_rim))
    return {"status": "ok", "parts": parts, "radius": zoning.radius,
            "front": run.raw.Xs, "rim": run.raw.rim, "species": species}


class JointProblem(ScaledUnknowns):
    """Residuals, Jacobian and log posterior of a fit over data sets and priors."""

    def __init__(self, config, datasets, names, log=(), priors=None, crystal_sets=None, jacobian="exact",
                 client=None):
        self.base = load_config(config)
        self.datasets = list(datasets)
        if not self.datasets:
            raise ConfigError("fit: give at least one data set (--data)")
        seen = set()
        for d in self.datasets:
            if d.name in seen:
                raise ConfigError("fit: data set %s is named twice" % d.name)
            seen.add(d.name)
        self.crystals = list(dict.fromkeys(d.crystal for d in self.datasets))
        self.names = tuple(split_names(names))
        if not self.names:
            raise ConfigError("fit: name at least one config field to fit (--fit KEY[,KEY...])")
        for n in self.names:
            if self.names.count(n) > 1:
                raise ConfigError("fit: %s is named twice" % n)
            c, _ = split_name(n)
            if c is not None and c not in self.crystals:
                raise ConfigError("fit: %s names crystal %s, which has no data set (crystals: %s)"
                                  % (n, c, ", ".join(self.crystals)))
        self.priors = Priors(pathpriors.bind([parse_prior(p) if isinstance(p, str) else p for p in (priors or ())],
                                             self.base, self.names), self.names)
        self.log = tuple(dict.fromkeys(tuple(split_names(log)) + self.priors.log_keys))
        for n in self.log:
            if n not in self.names:
                raise ConfigError("fit: %s is fitted in log space but not fitted (fitted: %s)"
                                  % (n, ", ".join(self.names)))
        self.jacobian = jacobian
        self.client = client
        sets = dict(crystal_sets or {})
        for c in sets:
            if c not in self.crystals:
                raise ConfigError("--set %s:...: crystal %s has no data set (crystals: %s)"
                                  % (c, c, ", ".join(self.crystals)))
        self.configs = {}
        for c in self.crystals:
            changes = dict(sets.get(c, {}))
            for key in changes:
                if key in self.names:
                    raise ConfigError("--set %s:%s: the field is fitted for every crystal" % (c, key))
            self.configs[c] = self.base.replace(changes) if changes else self.base
        self.pset = properties.load(self.base["properties"])
        # Per crystal: its config keys and the columns of theta they are.
        self.local = {}
        for c in self.crystals:
            keys, cols = [], []
            for i, n in enumerate(self.names):
                owner, key = split_name(n)
                if owner is None or owner == c:
                    if key in keys:
                        raise ConfigError("fit: %s is fitted both shared and for crystal %s" % (key, c))
                    keys.append(key)
                    cols.append(i)
            self.local[c] = (keys, cols)
        self.start = {}
        for n in self.names:
            owner, key = split_name(n)
            cfg = self.configs[owner if owner is not None else self.crystals[0]]
            self.start[n] = float(field_value(cfg, key, self.pset))
        for n in self.log:
            if not self.start[n] > 0.0:
                raise ConfigError("%s: fitting in log space needs a positive start value, got %r"
                                  % (n, self.start[n]))
        self.scale = np.array([1.0 if n in self.log else (abs(self.start[n]) or 1.0) for n in self.names])
        self.lower, self.upper = self._bounds()
        self.rows = sum(len(d) for d in self.datasets)
        self.value = np.concatenate([d.traverse.value for d in self.datasets])
        self.sigma = np.concatenate([d.traverse.sigma for d in self.datasets])
        self.runs = 0
        self.stopped = 0
        self.messages = []
        self.run_time = 0.0
        self._cache = {}

    def __getstate__(self):
        # What a Dask worker needs to evaluate: no client, no cache, no loaded
        # property module (each run loads the config's own).
        state = dict(self.__dict__)
        state.update(client=None, _cache={}, pset=None, messages=[])
        return state

    def _bounds(self):
        uniform = self.priors.bounds()
        ranges = []
        for n in self.names:
            owner, key = split_name(n)
            a, b = field_range(self.configs[owner or self.crystals[0]], key, self.pset)
            if n in uniform:
                ua, ub = uniform[n]
                a = ua if a is None else max(a, ua)
                b = ub if b is None else min(b, ub)
            ranges.append((a, b))
        return self.bounds_of(ranges)

    def crystal_config(self, c, values):
        keys, cols = self.local[c]
        changes = {k: values[self.names[i]] for k, i in zip(keys, cols)}
        return self.configs[c].replace(changes)

    def _samplers(self, c):
        out = []
        for d in self.datasets:
            if d.crystal == c:
                t = d.traverse
                out.append((t.positions[t.row], [t.species[i] for i in t.species_index], t.spots[t.row],
                            d.from_rim))
        return out

    def evaluate(self, theta):
        """{crystal: its crystal_evaluate answer} at theta (cached for the last point)."""
        theta = np.asarray(theta, dtype=float)
        key = theta.tobytes()
        if key in self._cache:
            return self._cache[key]
        values = self.values_of(theta)
        sens = self.jacobian == "exact"
        tasks, refused = {}, {}
        for c in self.crystals:
            try:
                tasks[c] = (self.crystal_config(c, values), self.local[c][0], self._samplers(c), sens)
            except ConfigError as exc:
                # A value the config does not allow (a path cooled below 0 K, a
                # hold past the path's end): no run, an infeasible point.
                refused[c] = {"status": "stopped", "message": "ConfigError: %s" % exc}
        t0 = time.perf_counter()
        self.runs += len(tasks)
        if self.client is not None and len(tasks) > 1:
            futures = {c: self.client.submit(crystal_evaluate, *args, pure=False) for c, args in tasks.items()}
            answers = {c: f.result() for c, f in futures.items()}
        else:
            answers = {c: crystal_evaluate(*args) for c, args in tasks.items()}
        answers.update(refused)
        answers = {c: answers[c] for c in self.crystals}
        self.run_time += time.perf_counter() - t0
        for a in answers.values():
            if a["status"] != "ok":
                self.stopped += 1
                self.messages.append(a["message"])
        self._cache = {key: answers}
        return answers

    def data_residuals(self, theta):
        """(r, J) of the data at theta, J over theta, or None when a run stopped."""
        answers = self.evaluate(theta)
        if any(a["status"] != "ok" for a in answers.values()):
            return None
        model = np.empty(self.rows)
        jac = np.zeros((self.rows, len(self.names))) if self.jacobian == "exact" else None
        r = 0
        counters = {c: 0 for c in self.crystals}
        for d in self.datasets:
            part = answers[d.crystal]["parts"][counters[d.crystal]]
            counters[d.crystal] += 1
            n = len(d)
            model[r:r + n] = part[0]
            if jac is not None:
                jac[r:r + n, self.local[d.crystal][1]] = part[1]
            r += n
        resid = (model - self.value) / self.sigma
        if jac is not None:
            jac = jac / self.sigma[:, None] * self.dvalue_dtheta(theta)[None, :]
        return resid, jac, model

    def prior_residuals(self, theta):
        z, dz = self.priors.residuals(self.values_of(theta))
        return z, dz * self.dvalue_dtheta(theta)[None, :]

    def residuals(self, theta):
        got = self.data_residuals(theta)
        z = self.prior_residuals(theta)[0]
        if got is None:
            return np.full(self.rows + len(z), np.nan)
        return np.concatenate([got[0], z])

    def jac(self, theta):
        got = self.data_residuals(theta)
        return np.vstack([got[1], self.prior_residuals(theta)[1]])

    def log_jacobian(self, theta):
        """log |dx/dtheta| of the fields fitted as a log whose prior is on the value, and its gradient."""
        covered = set(self.priors.log_keys)
        mask = np.array([n in self.log and n not in covered for n in self.names], dtype=float)
        return float(np.sum(mask * np.asarray(theta))), mask

    def inside(self, theta):
        return bool(np.all(theta >= self.lower) and np.all(theta <= self.upper))

    def log_posterior(self, theta, gradient=False):
        """log p(theta | data) up to a constant (-inf where a run stops or theta
        leaves the bounds), with its gradient when asked; also the data's
        log-likelihood per datum (for the posterior file)."""
        theta = np.asarray(theta, dtype=float)
        n = len(self.names)
        if not self.inside(theta) or not np.all(np.isfinite(theta)):
            return -np.inf, np.zeros(n), np.full(self.rows, -np.inf)
        got = self.data_residuals(theta)
        if got is None:
            return -np.inf, np.zeros(n), np.full(self.rows, -np.inf)
        r, jac, _ = got
        z, dz = self.prior_residuals(theta)
        lj, dlj = self.log_jacobian(theta)
        pointwise = -0.5 * r * r - np.log(self.sigma * math.sqrt(2.0 * math.pi))
        logp = float(np.sum(pointwise) - 0.5 * z @ z + lj)
        grad = None
        if gradient:
            grad = -(jac.T @ r) - (dz.T @ z) + dlj
        return logp, grad, pointwise


def _datasets(data, spot, from_rim, columns=None, origin=None):
    """DataSets from a path, a Traverse, a DataSet, "NAME=FILE" or a list or dict of them."""
    if isinstance(data, dict):
        data = [DataSet(k, v if isinstance(v, Traverse) else Traverse.read(v, spot=spot, columns=columns,
                                                                          origin=origin), from_rim=from_rim)
                for k, v in data.items()]
    elif not isinstance(data, (list, tuple)):
        data = [data]
    out = []
    for item in data:
        if isinstance(item, DataSet):
            out.append(item)
        elif isinstance(item, Traverse):
            out.append(DataSet("data" if len(data) == 1 else item.source, item, from_rim=from_rim))
        else:
            out.append(parse_data(item, spot, from_rim, columns, origin))
    return out


def fit_joint(config, data, parameters, *, spot=None, from_rim=False, log=(), priors=(), crystal_sets=None,
              out=None, plots=None, max_runs=None, command_line=None, client=None, columns=None, origin=None,
              overwrite=False):
    """The MAP (with priors) or maximum-likelihood fit over data sets; a FitResult
    whose extra holds the data sets, their model values and residuals, the
    crystals' zonings, the estimator and the Laplace covariance."""
    from scipy.optimize import least_squares

    started = time.perf_counter()
    datasets = _datasets(data, spot, from_rim, columns, origin)
    if out is not None:
        check_output(out)
        if not overwrite:
            folder.refuse_earlier(out)
    problem = JointProblem(config, datasets, parameters, log, priors, crystal_sets, client=client)
    names = problem.names
    theta0 = problem.theta_of(problem.start)
    if not problem.inside(theta0):
        bad = int(np.nonzero((theta0 < problem.lower) | (theta0 > problem.upper))[0][0])
        raise ConfigError("%s: the start value %r lies outside the field's allowed range (or its prior's)"
                          % (names[bad], problem.start[names[bad]]))
    answers = problem.evaluate(theta0)
    for c, a in answers.items():
        if a["status"] != "ok":
            raise RunStopped("crystal %s stops at the start values: %s" % (c, a["message"]))
        for d in problem.datasets:
            if d.crystal == c:
                d.traverse.check_inside(a["radius"], d.from_rim)
    if problem.rows - len(names) < 1:
        raise DataError("%d data for %d fitted fields leave no degree of freedom" % (problem.rows, len(names)))
    kwargs = {"max_nfev": int(max_runs)} if max_runs is not None else {}
    res = least_squares(problem.residuals, theta0, jac=problem.jac, bounds=(problem.lower, problem.upper),
                        method="trf", x_scale="jac", xtol=1e-8, ftol=1e-8, gtol=1e-8, **kwargs)
    theta = res.x
    resid, _, model = problem.data_residuals(theta)
    jac = problem.jac(theta)
    d = problem.dvalue_dtheta(theta)
    cov_theta = gauss_newton_covariance(jac)
    cov = cov_theta * np.outer(d, d)
    sd, corr = correlation_of(cov)
    values = problem.values_of(theta)
    estimator = "MAP" if problem.priors else "maximum likelihood"
    shared = {n: v for n, v in values.items() if split_name(n)[0] is None}
    answers = problem.evaluate(theta)
    result = FitResult(
        names=tuple(names), estimate=values, sigma=dict(zip(names, sd)), correlation=corr,
        chi2=float(resid @ resid), dof=int(problem.rows - len(names)), runs=problem.runs,
        wall_time_s=time.perf_counter() - started,
        config=problem.base.replace(shared) if shared else problem.base,
        success=bool(res.success), message=str(res.message), start=dict(problem.start), log=problem.log,
        profile=None, model=model, residuals=resid, dataset=None, jacobian="exact",
        extra={"nfev": int(res.nfev), "njev": int(res.njev or 0), "run_time_s": problem.run_time,
               "from_rim": bool(from_rim), "estimator": estimator, "problem": problem, "theta": theta,
               "cov_theta": cov_theta, "answers": answers, "stopped_runs": problem.stopped,
               "prior_chi2": float(np.sum(problem.prior_residuals(theta)[0] ** 2))})
    if out is not None:
        write_outputs(result, out, plots=True if plots is None else plots, command_line=command_line)
    return result


#: The keys of a [[data]] table (one data set), and what each holds.
DATA_KEYS = {
    "name": "CRYSTAL or CRYSTAL/TRAVERSE",
    "file": "the CSV file, relative to the config file's folder",
    "spot_um": "the spot's FWHM in um for rows without a spot_um column",
    "from_rim": "positions are distances from the rim (true/false)",
    "set": "a table of this crystal's changes to the config, KEY = VALUE",
    "fit": "this crystal's own fitted fields (its nuisances), a list of KEYs",
}


class DataEntry:
    """One [[data]] table: a data set, the file it is read from and its
    crystal's own settings (sets: {key: value}; fit: keys)."""

    def __init__(self, index, name, file, spot=None, from_rim=None, sets=None, fit=()):
        self.index, self.name, self.file = index, name, file
        self.crystal = name.split("/")[0]
        self.spot, self.from_rim = spot, from_rim
        self.sets, self.fit = dict(sets or {}), tuple(fit)

    def where(self):
        return "data[%d] (%s)" % (self.index, self.name)


def read_data_table(table, folder):
    """The DataEntry of each [[data]] table of a config; files relative to folder."""
    if not isinstance(table, list) or not table:
        raise ConfigError("data: expected [[data]] tables, one per data set, each with %s; got %s"
                          % (", ".join(DATA_KEYS), "a single [data] table" if isinstance(table, dict)
                             else repr(table)))
    entries = []
    for i, t in enumerate(table):
        if not isinstance(t, dict):
            raise ConfigError("data[%d]: expected a table with name and file, got %r" % (i, t))
        where = "data[%d]%s" % (i, " (%s)" % t["name"] if isinstance(t.get("name"), str) else "")
        for k in t:
            if k not in DATA_KEYS:
                raise ConfigError("%s: unknown key %r%s (allowed: %s)"
                                  % (where, k, suggest(k, list(DATA_KEYS)), ", ".join(DATA_KEYS)))
        for k in ("name", "file"):
            if not isinstance(t.get(k), str) or not t[k].strip():
                raise ConfigError("%s: %s must be given, %s" % (where, k, DATA_KEYS[k]))
        name = t["name"].strip()
        if SEPARATOR in name or "=" in name:
            raise ConfigError("%s: name must be CRYSTAL or CRYSTAL/TRAVERSE, without %r or '='"
                              % (where, SEPARATOR))
        spot = t.get("spot_um")
        if spot is not None and (isinstance(spot, bool) or not isinstance(spot, (int, float))
                                 or not math.isfinite(spot) or spot < 0.0):
            raise ConfigError("%s: spot_um must be a number >= 0 (um), got %r" % (where, spot))
        rim = t.get("from_rim")
        if rim is not None and not isinstance(rim, bool):
            raise ConfigError("%s: from_rim must be true or false, got %r" % (where, rim))
        sets = t.get("set", {})
        if not isinstance(sets, dict):
            raise ConfigError("%s: set must be a table of KEY = VALUE, got %r" % (where, sets))
        fit = t.get("fit", [])
        fit = [fit] if isinstance(fit, str) else fit
        if not isinstance(fit, list) or not all(isinstance(k, str) and k.strip() for k in fit):
            raise ConfigError("%s: fit must be a list of config keys, got %r" % (where, t.get("fit")))
        for k in fit:
            if SEPARATOR in k:
                raise ConfigError("%s: fit names %r; the entry's fields are its crystal's own, written "
                                  "without CRYSTAL%s" % (where, k, SEPARATOR))
        path = t["file"].strip()
        if not os.path.isabs(path):
            path = os.path.normpath(os.path.join(folder, path))
        entries.append(DataEntry(i, name, path, spot, rim, flatten(sets), [k.strip() for k in fit]))
    seen = set()
    for e in entries:
        if e.name in seen:
            raise ConfigError("%s: the data set %s is named twice" % (e.where(), e.name))
        seen.add(e.name)
    return entries


def load_fit_config(config, overrides=None):
    """(Config, priors, data entries) from anything load_config takes; a TOML
    file or a dict may carry a [priors] table (studies.fit.priors.parse_table)
    and [[data]] tables (read_data_table), taken out before the config is
    read."""
    cfg, tables = load_with_tables(config, {"priors": lambda t, folder: parse_table(t),
                                            "data": read_data_table}, overrides)
    return cfg, tables.get("priors", []), tables.get("data", [])


def with_data_table(entries, data, names, crystal_sets=None, spot=None, from_rim=False, columns=None, origin=None):
    """(data sets, fitted names, crystal sets): the config's [[data]] entries
    read and merged with what the call gives. Whatever both say (the data
    sets, an entry's spot or from_rim and the call's, a crystal's change or
    nuisance field) is refused: one place says it."""
    if data is not None and (not isinstance(data, (list, tuple, dict)) or len(data)):
        raise ConfigError("data sets are named both by the config's [[data]] tables (%s) and by --data; give "
                          "them in one place" % ", ".join(e.name for e in entries))
    names = list(split_names(names))
    sets = {c: dict(v) for c, v in (crystal_sets or {}).items()}
    from_table = {}
    datasets = []
    for e in entries:
        if e.spot is not None and spot is not None:
            raise ConfigError("%s: spot_um = %g and --spot %g both give the spot; give it in one place"
                              % (e.where(), e.spot, spot))
        if e.from_rim is not None and from_rim:
            raise ConfigError("%s: from_rim and --from-rim both say where positions are from; give it in one "
                              "place" % e.where())
        for key, value in e.sets.items():
            if key in sets.get(e.crystal, {}) and (e.crystal, key) not in from_table:
                raise ConfigError("%s: set.%s and --set %s%s%s=... both change crystal %s's %s; give it in "
                                  "one place" % (e.where(), key, e.crystal, SEPARATOR, key, e.crystal, key))
            if (e.crystal, key) in from_table and from_table[(e.crystal, key)][1] != value:
                raise ConfigError("%s: set.%s = %r, but %s sets crystal %s's %s = %r"
                                  % (e.where(), key, value, from_table[(e.crystal, key)][0], e.crystal, key,
                                     from_table[(e.crystal, key)][1]))
            from_table[(e.crystal, key)] = (e.where(), value)
            sets.setdefault(e.crystal, {})[key] = value
        for key in e.fit:
            name = e.crystal + SEPARATOR + key
            if name in names and (e.crystal, name) not in from_table:
                raise ConfigError("%s: fit names %s and --fit %s names it too; give it in one place"
                                  % (e.where(), key, name))
            if name not in names:
                names.append(name)
                from_table[(e.crystal, name)] = (e.where(), None)
        traverse = Traverse.read(e.file, spot=e.spot if e.spot is not None else spot, columns=columns,
                                 origin=origin)
        datasets.append(DataSet(e.name, traverse, from_rim=e.from_rim if e.from_rim is not None else from_rim))
    return datasets, names, sets


def inputs(config, data, names, priors=(), crystal_sets=None, spot=None, from_rim=False, overrides=None,
           columns=None, origin=None):
    """(Config, data, fitted names, priors, crystal sets) of a fit or a
    sampling: the config with its [priors] and [[data]] tables merged with
    the call's. A prior given replaces the table's on the same key; the data
    sets come from the [[data]] tables or from data, never both (data stays
    as given when the config has none)."""
    cfg, table_priors, entries = load_fit_config(config, overrides)
    given = [parse_prior(p) if isinstance(p, str) else p for p in (priors or ())]
    keys = {k for p in given for k in p.keys}
    priors = [p for p in table_priors if not keys & set(p.keys)] + given
    if entries:
        data, names, crystal_sets = with_data_table(entries, data, names, crystal_sets, spot, from_rim, columns,
                                                    origin)
    elif data is None or (isinstance(data, (list, tuple, dict)) and not data):
        raise ConfigError("no data: give --data [NAME=]FILE, or [[data]] tables in the config (name, file)")
    return cfg, data, names, priors, crystal_sets


def split_sets(sets):
    """(plain KEY=VALUE overrides, {crystal: {key: value}}) of --set items;
    CRYSTAL:KEY=VALUE is one crystal's."""
    plain, per = [], {}
    for item in sets:
        head, sep, rest = str(item).partition("=")
        crystal, key = split_name(head.strip())
        if crystal is None or not sep:
            plain.append(item)
            continue
        k, v = parse_override("%s=%s" % (key, rest))
        per.setdefault(crystal, {})[k] = v
    return plain, per


def fit(config, data, parameters, *, spot=None, from_rim=False, log=(), out=None, plots=None, jacobian="exact",
        max_runs=None, command_line=None, run_options=None, priors=None, crystal_sets=None, client=None,
        columns=None, origin=None, overwrite=False, bias=None):
    """Fit config fields to measured traverses: ``fitting.fit`` for one
    traverse without priors (its arguments and result), ``fit_joint`` with
    priors or several data sets.

    priors: Prior/MvNormal objects (studies.fit.priors) or "KEY=KIND:A:B"
    strings make it a MAP fit. data may also be several data sets: a list
    of "NAME=FILE" strings (NAME: CRYSTAL or CRYSTAL/TRAVERSE), a dict
    NAME -> file or Traverse, or DataSet objects; fitted names
    "CRYSTAL:KEY" are that crystal's own, crystal_sets {CRYSTAL: {key:
    value}} its changes to the config; client: a distributed.Client the
    crystals' runs of one evaluation go to; bias: as ``fitting.fit`` (default
    "refine"), for a single-traverse fit only. A config file (or dict) may
    carry [priors] and [[data]] tables (``inputs``); data is None when the
    latter name the data sets.
    """
    config, data, parameters, priors, crystal_sets = inputs(config, data, parameters, priors, crystal_sets, spot,
                                                            from_rim, columns=columns, origin=origin)
    several = isinstance(data, (list, tuple, dict)) and len(data) != 1
    named = isinstance(data, (str, os.PathLike)) and "=" in os.fspath(data)
    if priors or crystal_sets or client is not None or several or named or isinstance(data, DataSet) or (
            isinstance(data, (list, tuple)) and isinstance(data[0], DataSet)) or isinstance(data, dict):
        if jacobian != "exact":
            raise ConfigError("fit: a fit with priors or over several data sets takes the exact Jacobian only")
        if run_options:
            raise ConfigError("fit: run_options serve a single-traverse fit")
        if bias is not None:
            raise ConfigError("fit: bias (--bias) serves a single-traverse fit without priors; a fit with priors or "
                              "over several data sets does not estimate its discretisation bias")
        return fit_joint(config, data, parameters, spot=spot, from_rim=from_rim, log=log, priors=priors,
                         crystal_sets=crystal_sets, out=out, plots=plots, max_runs=max_runs,
                         command_line=command_line, client=client, columns=columns, origin=origin,
                         overwrite=overwrite)
    if isinstance(data, (list, tuple)):
        data = data[0]
    return fitting.fit(config, data, parameters, spot=spot, from_rim=from_rim, log=log, out=out, plots=plots,
                       jacobian=jacobian, max_runs=max_runs, command_line=command_line, run_options=run_options,
                       columns=columns, origin=origin, overwrite=overwrite,
                       bias="refine" if bias is None else bias)
