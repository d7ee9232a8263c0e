"""Priors and constraints on a node path (path.kind = "nodes") for fits.

Given as priors on the key ``path`` (``--prior path=KIND:...``, or a
config's ``[priors]`` table, ``path = "KIND:..."`` or a list of them):

    smooth:SCALE                  a second-difference penalty: per inner node
                                  K the residual h (s_K - s_K-1) / SCALE, s the
                                  segments' slopes (K/day) and h the mean length
                                  of the two segments (days), which for equally
                                  spaced nodes is (T_K-1 - 2 T_K + T_K+1) / SCALE;
                                  SCALE in K, fixed (not fitted)
    box:T1:T2:LOW:HIGH            the temperature within [LOW, HIGH] K during
                                  [T1, T2] days: a hard bound on every node in
                                  the window; T1 and T2 must be node times (or
                                  lie outside the path), so that the piecewise-
                                  linear path between the bounded nodes stays
                                  in the box as well
    monotone:SCALE                cooling only: per segment the one-sided residual
                                  max(0, T_K+1 - T_K) / SCALE (SCALE in K), a soft
                                  constraint: heating by SCALE costs what one
                                  standard deviation of a normal prior does
    level:MEAN:SD                 a broad normal prior on every fitted node's
                                  temperature, the residual (T_K - MEAN) / SD
                                  (MEAN and SD in K): it makes the smoothness
                                  prior proper, so that the path can be sampled

Like the other priors the penalties are standardised residuals appended to
the data's, with an exact Jacobian (the smoothness rows are linear in the
nodes' temperatures, the monotone ones piecewise linear), so the fit's
minimum is the MAP under the density exp(-z.z/2) over the fitted nodes'
temperatures; the boxes narrow the fit's bounds as a uniform prior does.
The smoothness prior alone is improper (a straight path costs nothing): it
serves MAP fits. Sampling needs every fitted node's temperature held by a
proper prior: the level term, a box on it, or a prior of its own
(``--prior path.node.K.T=normal:...`` or uniform); those are then one joint
prior over the nodes, whose draws (``draw``) are the Gaussian of the
smoothness, level and nodes' normal terms, kept inside the boxes and
thinned by the monotone term's exp(-z.z/2) (exact rejection: both factors
are at most one). The nodes' times are taken as the config
gives them: path priors are refused when node times are fitted.
"""
import math

import numpy as np

from ...config import is_node_key, node_of
from ...errors import ConfigError

PATH_KEY = "path"
TERMS = {"smooth": ("scale",), "box": ("t1", "t2", "low", "high"), "monotone": ("scale",),
         "level": ("mean", "sd")}
FORMS = "path=smooth:SCALE, path=box:T1:T2:LOW:HIGH, path=monotone:SCALE or path=level:MEAN:SD"
#: Prior draws kept for the prior group and the identifiability ratios.
DRAW_ROUNDS = 200


class PathTerm:
    """One term of the path priors as given (kind and its numbers), before it
    is bound to a config's nodes. keys: what a later prior of the same kind
    replaces (a command line's smooth or monotone term the config's); boxes
    add up."""

    def __init__(self, kind, numbers):
        self.kind, self.numbers = kind, tuple(numbers)
        self.keys = () if kind == "box" else ("%s.%s" % (PATH_KEY, kind),)
        self.log_keys = ()
        where = "prior path=%s" % self.describe()
        if kind == "box":
            t1, t2, low, high = self.numbers
            if not t1 <= t2:
                raise ConfigError("%s: the box needs T1 <= T2 (days)" % where)
            if not low <= high:
                raise ConfigError("%s: the box needs LOW <= HIGH (K)" % where)
        elif kind == "level":
            if not self.numbers[1] > 0.0:
                raise ConfigError("%s: SD must be > 0 K" % where)
        elif not self.numbers[0] > 0.0:
            raise ConfigError("%s: SCALE must be > 0 K" % where)

    def describe(self):
        return ":".join([self.kind] + ["%.6g" % v for v in self.numbers])


def parse_term(given):
    """A PathTerm from "KIND:A[:B...]"."""
    if not isinstance(given, str):
        raise ConfigError("priors.path: expected a string such as \"smooth:20\" (or a list of them), got %r"
                          % (given,))
    words = [w.strip() for w in given.split(":")]
    kind = words[0]
    if kind not in TERMS or len(words) != len(TERMS[kind]) + 1:
        raise ConfigError("prior path=%s: expected %s" % (given, FORMS))
    try:
        numbers = [float(w) for w in words[1:]]
    except ValueError:
        raise ConfigError("prior path=%s: %s must be numbers" % (given, ", ".join(words[1:]))) from None
    if not all(math.isfinite(v) for v in numbers):
        raise ConfigError("prior path=%s: the numbers must be finite" % given)
    return PathTerm(kind, numbers)


def bind(priors, cfg, names):
    """The priors with their path terms made one PathPrior over the config's
    nodes and the fitted names (the list unchanged when it has none)."""
    terms = [p for p in priors if isinstance(p, PathTerm)]
    if not terms:
        return list(priors)
    return [p for p in priors if not isinstance(p, PathTerm)] + [PathPrior(terms, cfg, names)]


class PathPrior:
    """The path terms of a fit over the config's node table: residuals of
    the fitted node temperatures (keys) and bounds on them."""

    #: Its keys may carry their own priors besides.
    shared = True
    log_keys = ()

    def __init__(self, terms, cfg, names):
        given = ", ".join("path=" + t.describe() for t in terms)
        if cfg["path.kind"] != "nodes":
            raise ConfigError("prior %s: path priors need path.kind = \"nodes\" (this path is \"%s\")"
                              % (given, cfg["path.kind"]))
        times = [n for n in names if is_node_key(n) and node_of(n)[1] == 0]
        if times:
            raise ConfigError("prior %s: path priors take the nodes' times as the config gives them, and %s is "
                              "fitted; fix the times, or fit them without path priors" % (given, times[0]))
        self.keys = tuple(n for n in names if is_node_key(n))
        if not self.keys:
            raise ConfigError("prior %s: no node temperature is fitted (--fit path.node.K.T,...)" % given)
        self.terms = list(terms)
        nodes = cfg["path.nodes"]
        self.t = np.array([p[0] for p in nodes])
        self.T = np.array([p[1] for p in nodes])
        self.index = [node_of(k)[0] for k in self.keys]
        n = len(self.t)
        self.smooth = self.monotone = self.level = None
        for t in self.terms:
            if t.kind != "box" and getattr(self, t.kind) is not None:
                raise ConfigError("prior %s: path=%s is given twice" % (given, t.kind))
            if t.kind == "smooth":
                self.smooth = t.numbers[0]
            elif t.kind == "monotone":
                self.monotone = t.numbers[0]
            elif t.kind == "level":
                self.level = t.numbers
        # The smoothness rows: D T, one per inner node.
        h = np.diff(self.t)
        self.D = np.zeros((max(n - 2, 0), n))
        for k in range(1, n - 1):
            mean = 0.5 * (h[k - 1] + h[k])
            self.D[k - 1, k - 1:k + 2] = mean * np.array([1.0 / h[k - 1], -1.0 / h[k - 1] - 1.0 / h[k], 1.0 / h[k]])
        if self.smooth is None:
            self.D = self.D[:0]
        else:
            if n < 3:
                raise ConfigError("prior %s: a smoothness prior needs three nodes or more (path.nodes has %d)"
                                  % (given, n))
            self.D = self.D / self.smooth
        self.rows = len(self.D) + (n - 1 if self.monotone is not None else 0) + \
            (len(self.keys) if self.level is not None else 0)
        self._bounds = self._box_bounds(given)
        boxed = {k for k, (a, b) in self._bounds.items() if math.isfinite(a) and math.isfinite(b)}
        #: The fitted nodes this prior holds properly on its own.
        self.proper = set(self.keys) if self.level is not None else boxed
        self.own = {}

    def attach(self, others):
        """Takes the nodes' own normal and uniform priors (Prior objects on
        its keys) into its joint draws; those it cannot join (lognormal,
        multivariate) are kept to refuse its draws, not its fits."""
        self.unjoined = []
        for p in others:
            if len(p.keys) == 1 and getattr(p, "kind", None) in ("normal", "uniform"):
                self.own[p.keys[0]] = p
            else:
                self.unjoined.append(p)

    def gaussian(self):
        """(mean, covariance) over keys of the smoothness, level and nodes'
        normal terms, the unfitted nodes held at their temperatures; None
        when those leave a direction free (an improper prior)."""
        m = len(self.keys)
        A, b = np.zeros((m, m)), np.zeros(m)
        fixed = np.setdiff1d(np.arange(len(self.T)), self.index)
        if len(self.D):
            Df = self.D[:, self.index]
            A += Df.T @ Df
            b -= Df.T @ (self.D[:, fixed] @ self.T[fixed])
        for j, key in enumerate(self.keys):
            terms = ([self.level] if self.level is not None else []) + \
                ([(self.own[key].a, self.own[key].b)] if key in self.own and self.own[key].kind == "normal" else [])
            for mean, sd in terms:
                A[j, j] += 1.0 / sd ** 2
                b[j] += mean / sd ** 2
        if m == 0 or np.linalg.matrix_rank(A) < m:
            return None
        cov = np.linalg.inv(A)
        return cov @ b, 0.5 * (cov + cov.T)

    def _box_bounds(self, given):
        """{fitted key: (low, high)}: the boxes' intersection on each fitted
        node in their windows; a node that is not fitted must lie inside."""
        out = {}
        inside = {k: i for i, k in zip(self.index, self.keys)}
        fitted = {i: k for k, i in inside.items()}
        for term in self.terms:
            if term.kind != "box":
                continue
            t1, t2, low, high = term.numbers
            for edge in (t1, t2):
                if self.t[0] < edge < self.t[-1] and not np.any(self.t == edge):
                    k = int(np.searchsorted(self.t, edge))
                    raise ConfigError("prior path=%s: its edge at %.6g days falls between node %d (%.6g days) "
                                      "and node %d (%.6g days); a box's edges must be node times (add a node "
                                      "there to path.nodes)" % (term.describe(), edge, k - 1, self.t[k - 1], k,
                                                               self.t[k]))
            window = np.flatnonzero((self.t >= t1) & (self.t <= t2))
            if not window.size:
                raise ConfigError("prior path=%s: no node lies in its window (the path spans %.6g to %.6g days)"
                                  % (term.describe(), self.t[0], self.t[-1]))
            for i in window:
                if i in fitted:
                    a, b = out.get(fitted[i], (-math.inf, math.inf))
                    a, b = max(a, low), min(b, high)
                    if not a <= b:
                        raise ConfigError("prior %s: the boxes leave node %d no temperature" % (given, i))
                    out[fitted[i]] = (a, b)
                elif not low <= self.T[i] <= high:
                    raise ConfigError("prior path=%s: node %d is not fitted and lies at %.6g K, outside the box"
                                      % (term.describe(), i, self.T[i]))
        return out

    def _draw_bounds(self):
        low, high = np.full(len(self.keys), -np.inf), np.full(len(self.keys), np.inf)
        for j, key in enumerate(self.keys):
            bounds = [self._bounds.get(key, (-np.inf, np.inf))]
            if key in self.own and self.own[key].kind == "uniform":
                bounds.append((self.own[key].a, self.own[key].b))
            for a, b in bounds:
                low[j], high[j] = max(low[j], a), min(high[j], b)
        return low, high

    def temperatures(self, x):
        T = self.T.copy()
        T[self.index] = [x[k] for k in self.keys]
        return T

    def residuals(self, x):
        """(z, dz/dx over keys)."""
        T = self.temperatures(x)
        z = [self.D @ T]
        jac = [self.D[:, self.index]]
        if self.level is not None:
            mean, sd = self.level
            z.append((T[self.index] - mean) / sd)
            jac.append(np.eye(len(self.keys)) / sd)
        if self.monotone is not None:
            rise = np.diff(T)
            active = (rise > 0.0).astype(float)
            z.append(active * rise / self.monotone)
            d = np.zeros((len(rise), len(T)))
            rows = np.arange(len(rise))
            d[rows, rows + 1] = active / self.monotone
            d[rows, rows] = -active / self.monotone
            jac.append(d[:, self.index])
        return np.concatenate(z), np.vstack(jac)

    def bounds(self):
        return dict(self._bounds)

    def log_density(self, x):
        """-z.z/2, up to a constant (the boxes' and the monotone term's
        normalisation has no closed form)."""
        z = self.residuals(x)[0]
        return -0.5 * float(z @ z)

    def draw(self, rng, n):
        """n draws of the joint prior over keys (and the nodes' own priors
        attached): the Gaussian part's draws, those outside the boxes
        dropped, the rest kept with probability exp(-z.z/2) of the monotone
        residuals."""
        for p in getattr(self, "unjoined", ()):
            raise ConfigError("prior %s on %s: beside path priors a node's own prior must be normal or uniform "
                              "to be drawn with the path's" % (p.describe(), ", ".join(p.keys)))
        gauss = self.gaussian()
        low, high = self._draw_bounds()
        if gauss is None and not (np.all(np.isfinite(low)) and np.all(np.isfinite(high))):
            raise ConfigError("prior %s is improper (a straight path costs nothing): it has no draws; add "
                              "path=level:MEAN:SD or a prior on every fitted node" % self.describe())
        kept = []
        for _ in range(DRAW_ROUNDS):
            if gauss is None:
                y = rng.uniform(low, high, size=(n, len(self.keys)))
                if len(self.D):
                    # A flat box times the smoothness: thinned by its exp(-z.z/2).
                    z = np.array([self.D @ self._full(row) for row in y])
                    y = y[rng.uniform(size=n) < np.exp(-0.5 * np.sum(z * z, axis=1))]
            else:
                y = rng.multivariate_normal(gauss[0], gauss[1], size=n)
                y = y[np.all((y >= low) & (y <= high), axis=1)]
            if self.monotone is not None and len(y):
                rise = np.diff(np.array([self._full(row) for row in y]), axis=1)
                z = np.maximum(rise, 0.0) / self.monotone
                y = y[rng.uniform(size=len(y)) < np.exp(-0.5 * np.sum(z * z, axis=1))]
            kept.extend(y)
            if len(kept) >= n:
                break
        if len(kept) < n:
            raise ConfigError("prior %s: its boxes and monotone term keep fewer than %d of %d prior draws; "
                              "widen the boxes or the level's SD" % (self.describe(), n, n * DRAW_ROUNDS))
        y = np.array(kept[:n])
        return {key: y[:, j] for j, key in enumerate(self.keys)}

    def _full(self, y):
        T = self.T.copy()
        T[self.index] = y
        return T

    def describe(self):
        return ", ".join("path=" + t.describe() for t in self.terms)

    def to_dict(self):
        return {"kind": "path", "keys": list(self.keys), "smooth_K": self.smooth, "monotone_K": self.monotone,
                "level_K": list(self.level) if self.level is not None else None,
                "boxes": [dict(zip(TERMS["box"], t.numbers)) for t in self.terms if t.kind == "box"]}
