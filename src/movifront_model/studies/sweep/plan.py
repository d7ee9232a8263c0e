"""What a sweep runs: the axes it varies (a Cartesian grid, Monte Carlo
draws), the values of every run, each run's config and its identity (the
config, the values and the bytes of every file it names), and the files
shipped to the workers.

The random values are drawn once, on the client, from one seed, before any
run is handed out: the ensemble is the same whatever the number of workers
and whatever order the runs finish in.
"""
import hashlib
import itertools
import json
import math
from pathlib import Path

import numpy as np

from ...config import is_node_key, load_with_tables, read_value, suggest
from ...config.schema import check_node_key
from ...errors import ConfigError, PropertySetError


#: The distributions of a Monte Carlo field and the names of their two numbers.
DISTRIBUTIONS = {
    "normal": ("mean", "sd"),
    "lognormal": ("median", "sigma"),
    "uniform": ("low", "high"),
}


def _number(word, what):
    v = read_value(word)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ValueError("%s must be a number, got %r" % (what, word))
    return v


def _split_top(text):
    """Splits at the commas outside brackets, so array values stay whole."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


#: The most runs one sweep plans: its values and records are held in memory.
MAX_RUNS = 1_000_000


class Axis:
    """One varied field: grid values, or a distribution that samples draw from."""

    def __init__(self, key, given, values=None, distribution=None, params=None, log=False):
        self.key, self.given = key, given
        self.values = values
        self.distribution, self.params = distribution, params
        self.log = log

    @property
    def random(self):
        return self.distribution is not None

    def draw(self, rng, n):
        a, b = self.params
        if self.distribution == "normal":
            x = rng.normal(a, b, n)
        elif self.distribution == "lognormal":
            x = a * np.exp(rng.normal(0.0, b, n))
        else:
            x = rng.uniform(a, b, n)
        return [float(v) for v in x]

    def describe(self):
        return self.given if isinstance(self.given, str) else json.dumps(self.given)


def parse_vary(item, given=None):
    """An Axis from "KEY=VALUES" (or from KEY and VALUES apart, as a config's
    [sweep.vary] table gives them; VALUES may then be a list of values).

    VALUES is ``lo:hi:count`` (evenly spaced), ``lo:hi:count:log`` (evenly
    spaced logarithms), ``a,b,c`` (the values, each read as TOML),
    ``normal:MEAN:SD``, ``lognormal:MEDIAN:SIGMA`` (the median times
    exp(SIGMA * standard normal)) or ``uniform:LOW:HIGH``.
    """
    if given is None:
        key, sep, given = str(item).partition("=")
        if not sep or not key.strip() or not given.strip():
            raise ConfigError("--vary %r: expected KEY=VALUES, e.g. path.offset=-20:20:5" % (item,))
    else:
        key = item
    key = key.strip()
    if isinstance(given, (list, tuple)):
        if not given:
            raise ConfigError("vary %s: the list of values is empty" % key)
        return Axis(key, list(given), values=list(given))
    if not isinstance(given, str):
        return Axis(key, given, values=[given])
    text = given.strip()
    head, _, rest = text.partition(":")
    try:
        if head in DISTRIBUTIONS:
            words = rest.split(":")
            names = DISTRIBUTIONS[head]
            if len(words) != 2:
                raise ValueError("%s takes %s and %s: %s:%s:%s" % ((head,) + names + (head,) + names))
            a, b = (float(_number(w, n)) for w, n in zip(words, names))
            if head == "uniform" and not b > a:
                raise ValueError("uniform needs low < high")
            if head != "uniform" and not b > 0.0:
                raise ValueError("%s needs %s > 0" % (head, names[1]))
            if head == "lognormal" and not a > 0.0:
                raise ValueError("lognormal needs median > 0")
            return Axis(key, text, distribution=head, params=(a, b))
        if ":" in text and not text.startswith(("[", "{", '"', "'")):
            words = text.split(":")
            log = words[-1].strip() == "log"
            if log:
                words = words[:-1]
            if len(words) != 3:
                raise ValueError("a range is lo:hi:count or lo:hi:count:log")
            lo, hi = _number(words[0], "lo"), _number(words[1], "hi")
            count = _number(words[2], "count")
            if not isinstance(count, int) or count < 1:
                raise ValueError("count must be a whole number >= 1")
            if count > MAX_RUNS:
                raise ValueError("count %d is more than the %d runs one sweep takes" % (count, MAX_RUNS))
            if log:
                if not (lo > 0 and hi > 0):
                    raise ValueError("a log range needs lo > 0 and hi > 0")
                values = [float(v) for v in np.geomspace(lo, hi, count)]
            else:
                values = [float(v) for v in np.linspace(lo, hi, count)]
                step_int = count == 1 or (hi - lo) % (count - 1) == 0
                if isinstance(lo, int) and isinstance(hi, int) and step_int:
                    values = [int(round(v)) for v in values]
            return Axis(key, text, values=values, log=log)
        return Axis(key, text, values=[read_value(w) for w in _split_top(text)])
    except ValueError as exc:
        raise ConfigError("vary %s=%s: %s" % (key, text, exc)) from None


def hash_bytes(data):
    return hashlib.sha256(data).hexdigest()


class Plan:
    """Every run of a sweep: its id, its swept values and its config.

    Grid axes combine as a Cartesian product (the first axis varies slowest);
    with random axes each grid point is run for every sample, and sample s
    takes the same draw at every grid point. The draws come from one
    numpy Generator seeded with ``seed``, taken in the order the random
    axes are given, so one seed fixes the whole ensemble.
    """

    def __init__(self, base, axes, samples=None, seed=None, check=True):
        self.base = base
        self.axes = list(axes)
        known = set(base.keys())
        seen = set()
        for axis in self.axes:
            # A node of a node path (path.node.K.T) is a key the config reads, not one it lists.
            if axis.key not in known and base.get(axis.key) is None:
                if is_node_key(axis.key):
                    check_node_key(axis.key, base, "vary ")
                raise ConfigError("vary %s: no such config field%s" % (axis.key, suggest(axis.key, sorted(known))))
            if axis.key in seen:
                raise ConfigError("vary %s: given twice" % axis.key)
            seen.add(axis.key)
        self.grid = [a for a in self.axes if not a.random]
        self.random = [a for a in self.axes if a.random]
        if not self.axes:
            raise ConfigError("a sweep needs at least one --vary KEY=VALUES")
        if self.random and samples is None:
            raise ConfigError("vary %s: a distribution needs --samples N" % self.random[0].key)
        if samples is not None:
            if isinstance(samples, bool) or not isinstance(samples, int) or samples < 1:
                raise ConfigError("samples: must be a whole number >= 1, got %r" % (samples,))
            if not self.random:
                raise ConfigError("samples: %d given, but no field has a distribution "
                                  "(e.g. main.D0=lognormal:1e-19:0.3)" % samples)
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int) or seed < 0):
            raise ConfigError("seed: must be a whole number >= 0, got %r" % (seed,))
        runs = math.prod(len(a.values) for a in self.grid) * (samples or 1)
        if runs > MAX_RUNS:
            raise ConfigError("the sweep would make %d runs, more than the %d one sweep takes; split it into "
                              "several (each its own --out)" % (runs, MAX_RUNS))
        self.samples = samples
        self.seed = 0 if seed is None else seed
        # A whole number given for a real field is taken as that real number.
        for axis in self.grid:
            if isinstance(base.get(axis.key), float):
                axis.values = [float(v) if isinstance(v, int) and not isinstance(v, bool) else v
                               for v in axis.values]
        if check:
            self.check()
        rng = np.random.default_rng(self.seed)
        draws = [a.draw(rng, samples) for a in self.random]
        self.keys = [a.key for a in self.grid] + [a.key for a in self.random]
        self.values = []
        self.sample = []
        for point in itertools.product(*[a.values for a in self.grid]):
            for s in range(samples or 1):
                self.values.append(dict(zip(self.keys, list(point) + [d[s] for d in draws])))
                self.sample.append(s)
        self.base_toml = base.to_toml()

    def __len__(self):
        return len(self.values)

    def check(self, runs=None):
        """Each grid value alone must make a valid config (ConfigError if
        not): a typo in a value is the user's to fix before anything runs.
        runs: check only the values these runs take (default: all)."""
        sizes = [len(a.values) for a in self.grid]
        if runs is None:
            used = [range(s) for s in sizes]
        else:
            points = {i // (self.samples or 1) for i in runs}
            used = [set() for _ in sizes]
            for p in points:
                for k in range(len(sizes) - 1, -1, -1):
                    p, at = divmod(p, sizes[k])
                    used[k].add(at)
        for axis, positions in zip(self.grid, used):
            for at in sorted(positions):
                self.base.replace({axis.key: axis.values[at]})

    def config(self, i):
        """The config of run i (raises ConfigError if its values are invalid)."""
        return self.base.replace(self.values[i])

    def describe(self):
        return {"vary": {a.key: a.describe() for a in self.axes},
                "samples": self.samples, "seed": self.seed}


SWEEP_TABLE_KEYS = ("vary", "samples", "seed")


def _check_sweep_table(table, folder=None):
    """The [sweep] table of a config (config.load_with_tables took it out)."""
    if not isinstance(table, dict):
        raise ConfigError("sweep: must be a table with %s" % ", ".join(SWEEP_TABLE_KEYS))
    for k in table:
        if k not in SWEEP_TABLE_KEYS:
            raise ConfigError("sweep.%s: unknown key (allowed: %s)" % (k, ", ".join(SWEEP_TABLE_KEYS)))
    return table


def load_sweep_config(config, overrides=None):
    """(Config, sweep table) from anything load_config takes; a TOML file or
    a dict may carry a [sweep] table with vary, samples and seed. Files named
    in a TOML file are found from its folder, as load_config does."""
    base, tables = load_with_tables(config, {"sweep": _check_sweep_table}, overrides)
    return base, tables.get("sweep") or {}


def ship(key, value, cache):
    """(file name, sha256, bytes) of the file a config field names."""
    path = str(Path(value).resolve())
    if path not in cache:
        try:
            data = Path(path).read_bytes()
        except OSError as exc:
            error = PropertySetError if key == "properties" else ConfigError
            raise error("%s = %r: cannot be read (%s)" % (key, value, exc.strerror or exc)) from None
        cache[path] = (Path(path).name, hash_bytes(data), data)
    return cache[path]


class Identities:
    """The identities of the runs of one base config (see ``identity``),
    each hashed from the base config's share, hashed once."""

    def __init__(self, base_toml):
        # json.dumps of the list [base_toml, values, files, ...] is its items'
        # texts, each as json.dumps gives it alone, joined by ", " in brackets.
        self._head = hashlib.sha256(("[" + json.dumps(base_toml, sort_keys=True, default=repr) + ", ").encode())

    def __call__(self, values, shipped, imported=None):
        parts = [values, {k: v[1] for k, v in shipped.items()}]
        if imported:
            parts.append(imported)
        h = self._head.copy()
        h.update((", ".join(json.dumps(p, sort_keys=True, default=repr) for p in parts) + "]").encode())
        return h.hexdigest()


def identity(base_toml, values, shipped, imported=None):
    """A run's identity: its config, its swept values and the SHA-256 of every
    file it names, the shipped ones' and (imported) the dotted property
    module's source, so that a resume never keeps a record made from other
    bytes: the SHA-256 of the JSON text of [base_toml, values, {field: file
    hash}, imported]."""
    return Identities(base_toml)(values, shipped, imported)
