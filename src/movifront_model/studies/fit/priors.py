"""Priors on fitted config fields, as extra residuals of the least squares.

A prior is one of

    normal:MEAN:SD          on the field's value (its units)
    lognormal:MEDIAN:SIGMA  on its natural logarithm (SIGMA dimensionless);
                            the field is then fitted as its logarithm
    uniform:LOW:HIGH        bounds only: a flat density between them

or, on a node path, the path's smoothness, boxes and monotone cooling
(``path=KIND:...``, studies.fit.pathpriors), or a multivariate normal over
several fields (``MvNormal``): a mean vector,
a covariance matrix and, per field, whether the normal is on the value or on
its logarithm (the usual form for a diffusivity's D0 and Ea: ln D0 and Ea are
what a calibration correlates).

Each normal prior is a standardised residual z (one per field, or L^-1 (x - mean)
for the multivariate one with its covariance L L^T), appended to the data's
(model - value) / sigma; the fit then minimises chi2 + sum z^2 = -2 log of the
posterior density over the priors' own variables (the value, or its log),
the maximum a posteriori (MAP) estimate, and the Jacobian of z is exact like
the data's. A uniform prior adds no residual: it narrows the fit's bounds.

The same residuals give the sampler's log prior (-z.z/2, up to a constant);
``log_density`` adds the normalising constants, for the prior group of a
posterior file and for the evidence-free comparisons a user may make.
"""
import math

import numpy as np

from ...errors import ConfigError
from .pathpriors import PATH_KEY, parse_term

KINDS = {"normal": ("mean", "sd"), "lognormal": ("median", "sigma"), "uniform": ("low", "high")}


class Prior:
    """A prior on one field: kind ("normal", "lognormal", "uniform") and its two numbers."""

    def __init__(self, key, kind, a, b):
        if kind not in KINDS:
            raise ConfigError("prior %s: unknown kind %r (one of: %s)" % (key, kind, ", ".join(KINDS)))
        a, b = float(a), float(b)
        if not (math.isfinite(a) and math.isfinite(b)):
            raise ConfigError("prior %s: %s:%r:%r is not finite" % (key, kind, a, b))
        if kind == "uniform" and not b > a:
            raise ConfigError("prior %s: uniform needs low < high, got %g:%g" % (key, a, b))
        if kind != "uniform" and not b > 0.0:
            raise ConfigError("prior %s: %s needs %s > 0, got %g" % (key, kind, KINDS[kind][1], b))
        if kind == "lognormal" and not a > 0.0:
            raise ConfigError("prior %s: lognormal needs a median > 0, got %g" % (key, a))
        self.key, self.kind, self.a, self.b = key, kind, a, b
        self.keys = (key,)

    @property
    def log_keys(self):
        return (self.key,) if self.kind == "lognormal" else ()

    def bounds(self):
        return {self.key: (self.a, self.b)} if self.kind == "uniform" else {}

    def residuals(self, x):
        """(z, dz/dx): x is the dict of field values."""
        v = x[self.key]
        if self.kind == "normal":
            return np.array([(v - self.a) / self.b]), np.array([[1.0 / self.b]])
        if self.kind == "lognormal":
            if not v > 0.0:
                return np.array([np.inf]), np.array([[0.0]])
            return np.array([(math.log(v) - math.log(self.a)) / self.b]), np.array([[1.0 / (v * self.b)]])
        return np.zeros(0), np.zeros((0, 1))

    def log_density(self, x):
        """log p(x), normalised, in the field's own units (so a lognormal's has its 1/x)."""
        v = x[self.key]
        if self.kind == "uniform":
            return -math.log(self.b - self.a) if self.a <= v <= self.b else -math.inf
        if self.kind == "lognormal" and not v > 0.0:
            return -math.inf
        z = self.residuals(x)[0][0]
        scale = self.b * (v if self.kind == "lognormal" else 1.0)
        return -0.5 * z * z - math.log(scale * math.sqrt(2.0 * math.pi))

    def draw(self, rng, n):
        if self.kind == "normal":
            return {self.key: rng.normal(self.a, self.b, n)}
        if self.kind == "lognormal":
            return {self.key: self.a * np.exp(self.b * rng.normal(size=n))}
        return {self.key: rng.uniform(self.a, self.b, n)}

    def describe(self):
        return "%s:%s:%s" % (self.kind, _g(self.a), _g(self.b))

    def to_dict(self):
        return {"kind": self.kind, KINDS[self.kind][0]: self.a, KINDS[self.kind][1]: self.b}


class MvNormal:
    """A multivariate normal over several fields; log: the fields whose
    logarithm (not value) is normal."""

    def __init__(self, keys, mean, cov, log=()):
        self.keys = tuple(keys)
        self.mean = np.asarray(mean, dtype=float).ravel()
        self.cov = np.asarray(cov, dtype=float)
        self.log = tuple(log)
        k = len(self.keys)
        name = "prior mvnormal over %s" % ", ".join(self.keys)
        if k < 2 or len(set(self.keys)) != k:
            raise ConfigError("%s: needs two or more distinct keys" % name)
        if self.mean.shape != (k,) or self.cov.shape != (k, k):
            raise ConfigError("%s: mean must have %d entries and cov be %d x %d" % (name, k, k, k))
        for key in self.log:
            if key not in self.keys:
                raise ConfigError("%s: log key %s is none of its keys" % (name, key))
        if not np.all(np.isfinite(self.cov)) or not np.allclose(self.cov, self.cov.T, rtol=1e-12, atol=0.0):
            raise ConfigError("%s: cov must be a finite symmetric matrix" % name)
        try:
            self.chol = np.linalg.cholesky(self.cov)
        except np.linalg.LinAlgError:
            raise ConfigError("%s: cov is not positive definite" % name) from None
        self.inv_chol = np.linalg.inv(self.chol)
        for key, m in zip(self.keys, self.mean):
            if key in self.log and not math.isfinite(m):
                raise ConfigError("%s: the mean of log %s must be finite" % (name, key))

    @property
    def log_keys(self):
        return self.log

    def bounds(self):
        return {}

    def _variables(self, x):
        y, dy = np.empty(len(self.keys)), np.empty(len(self.keys))
        for i, key in enumerate(self.keys):
            v = x[key]
            if key in self.log:
                y[i], dy[i] = (math.log(v), 1.0 / v) if v > 0.0 else (np.inf, 0.0)
            else:
                y[i], dy[i] = v, 1.0
        return y, dy

    def residuals(self, x):
        y, dy = self._variables(x)
        return self.inv_chol @ (y - self.mean), self.inv_chol * dy[None, :]

    def log_density(self, x):
        y, dy = self._variables(x)
        if not np.all(np.isfinite(y)):
            return -math.inf
        z = self.inv_chol @ (y - self.mean)
        # The Jacobian of the logs makes it a density in the fields' own units.
        return float(-0.5 * z @ z - np.sum(np.log(np.diag(self.chol))) - 0.5 * len(z) * math.log(2 * math.pi)
                     + np.sum(np.log(dy)))

    def draw(self, rng, n):
        y = self.mean[None, :] + rng.normal(size=(n, len(self.keys))) @ self.chol.T
        return {key: (np.exp(y[:, i]) if key in self.log else y[:, i]) for i, key in enumerate(self.keys)}

    def describe(self):
        return "mvnormal(%s)" % ", ".join(("log " if k in self.log else "") + k for k in self.keys)

    def to_dict(self):
        return {"kind": "mvnormal", "keys": list(self.keys), "mean": self.mean.tolist(),
                "cov": self.cov.tolist(), "log": list(self.log)}


def _g(v):
    return "%.6g" % v


def parse_prior(item, given=None):
    """A Prior from "KEY=KIND:A:B" (the --prior option), or KEY and "KIND:A:B"
    apart (a config's [priors] table)."""
    if given is None:
        key, sep, given = str(item).partition("=")
        if not sep or not key.strip() or not given.strip():
            raise ConfigError("--prior %r: expected KEY=normal:MEAN:SD, KEY=lognormal:MEDIAN:SIGMA "
                              "or KEY=uniform:LOW:HIGH" % (item,))
    else:
        key = item
    key = key.strip()
    if key == PATH_KEY:
        return parse_term(given)
    if not isinstance(given, str):
        raise ConfigError("priors.%s: expected a string such as \"normal:MEAN:SD\", got %r" % (key, given))
    words = [w.strip() for w in given.split(":")]
    if len(words) != 3 or words[0] not in KINDS:
        raise ConfigError("prior %s=%s: expected normal:MEAN:SD, lognormal:MEDIAN:SIGMA or uniform:LOW:HIGH"
                          % (key, given))
    try:
        a, b = float(words[1]), float(words[2])
    except ValueError:
        raise ConfigError("prior %s=%s: %r and %r must be numbers" % (key, given, words[1], words[2])) from None
    return Prior(key, words[0], a, b)


def parse_table(table):
    """The priors of a config's [priors] table: KEY = "KIND:A:B" entries (dotted
    keys quoted) and [[priors.mvnormal]] tables with keys, mean, cov, log."""
    if not isinstance(table, dict):
        raise ConfigError("priors: must be a table of KEY = \"KIND:A:B\" entries")
    out = []
    for key, given in table.items():
        if key == "mvnormal":
            for i, t in enumerate(given if isinstance(given, list) else [given]):
                if not isinstance(t, dict) or set(t) - {"keys", "mean", "cov", "log"} or "keys" not in t:
                    raise ConfigError("priors.mvnormal[%d]: a table of keys, mean, cov and optional log" % i)
                out.append(MvNormal(t["keys"], t.get("mean", ()), t.get("cov", ()), t.get("log", ())))
        elif key == PATH_KEY and isinstance(given, list):
            out.extend(parse_term(g) for g in given)
        elif isinstance(given, dict):
            # A dotted key written bare in TOML nests: path.x = "..." -> {"path": {"x": ...}}.
            for sub, value in _flat(key, given):
                out.append(parse_prior(sub, value))
        else:
            out.append(parse_prior(key, given))
    return out


def _flat(prefix, tree):
    for k, v in tree.items():
        if isinstance(v, dict):
            yield from _flat(prefix + "." + k, v)
        else:
            yield prefix + "." + k, v


class Priors:
    """The priors of a fit over its fitted names (in order)."""

    def __init__(self, priors, names):
        self.items = list(priors)
        self.names = tuple(names)
        seen = {}
        for p in self.items:
            for key in p.keys:
                if key not in self.names:
                    raise ConfigError("prior on %s: the field is not fitted (fitted: %s)"
                                      % (key, ", ".join(self.names)))
                if getattr(p, "shared", False):
                    continue    # a prior over many fields (the path's) beside their own
                if key in seen:
                    raise ConfigError("%s has two priors (%s and %s)" % (key, seen[key], p.describe()))
                seen[key] = p.describe()
        self.covered = set(seen)
        for p in self.items:
            if getattr(p, "shared", False):
                # The path prior: proper on its own over some nodes, and one
                # joint prior with the nodes' own.
                self.covered |= p.proper
                p.attach([q for q in self.items if not getattr(q, "shared", False) and set(q.keys) & set(p.keys)])
        self.columns = [[self.names.index(k) for k in p.keys] for p in self.items]
        self.rows = sum(len(p.residuals(_probe(p))[0]) for p in self.items)

    def __bool__(self):
        return bool(self.items)

    @property
    def log_keys(self):
        return tuple(k for p in self.items for k in p.log_keys)

    def bounds(self):
        out = {}
        for p in self.items:
            for key, (a, b) in p.bounds().items():
                lo, hi = out.get(key, (a, b))
                if max(a, lo) > min(b, hi):
                    raise ConfigError("%s: its priors' bounds leave it no value (%g..%g and %g..%g)"
                                      % (key, lo, hi, a, b))
                out[key] = (max(a, lo), min(b, hi))
        return out

    def residuals(self, values):
        """(z, dz/dvalues (rows, len(names)))."""
        z = np.zeros(self.rows)
        jac = np.zeros((self.rows, len(self.names)))
        r = 0
        for p, cols in zip(self.items, self.columns):
            zi, ji = p.residuals(values)
            z[r:r + len(zi)] = zi
            jac[r:r + len(zi), cols] = ji
            r += len(zi)
        return z, jac

    def log_density(self, values):
        return sum(p.log_density(values) for p in self.items)

    def draw(self, rng, n):
        out = {}
        # A shared prior's draws (the path's) are joint with its keys' own,
        # so they come last and replace theirs.
        for p in sorted(self.items, key=lambda p: bool(getattr(p, "shared", False))):
            out.update(p.draw(rng, n))
        return out

    def describe(self):
        return {", ".join(p.keys): p.describe() for p in self.items}

    def to_list(self):
        return [dict(p.to_dict(), key=p.key) if isinstance(p, Prior) else p.to_dict() for p in self.items]


def _probe(p):
    return {k: 1.0 for k in p.keys}
