"""Shared pieces of the trace-kernel tests.

- `Props`: a property module in closed form (new float64 arrays on every call,
  D-functions the exact Thj-derivatives), installed as movifront.mp.
- `Recorder`: spies for np, mp, thomas_vecteurs and the constants mapping that
  write one common log, so the order of every observable call can be checked.
- `run_both`: runs a call with the module's own globals, again with
  thomas_vecteurs behind a transparent Python wrapper, and once more with its
  solution handed back as a list; all must agree bit for bit (results) or
  exactly (exception type and text).
- Plain-Python rows of the step system, from the cell balance written out with
  radii and grid velocities (`balance_rows`) and with the evaluation order the
  kernels must keep (`grouped_rows`).
"""
import math
from collections.abc import Mapping

import numpy as np

import movifront

OOB0 = "Out of bounds on buffer access (axis 0)"
OOB1 = "Out of bounds on buffer access (axis 1)"


class Props:
    """The closed forms of tests/matprops.py with a chosen species count.
    Per species k: TraceDiff = (1 + k)(1 + x) exp(-T / (2 + k)),
    Kdd = 0.3 + 0.1 k T + 0.05 T^2, and their exact T-derivatives."""

    def __init__(self, ntr=3):
        self.ntr = ntr

    def TraceDiff(self, T, x):
        return np.array([(1 + k) * (1 + x) * math.exp(-T / (2 + k)) for k in range(self.ntr)])

    def DTraceDiff(self, T, x):
        return np.array([-(1 + k) * (1 + x) / (2 + k) * math.exp(-T / (2 + k)) for k in range(self.ntr)])

    def Kdd(self, T):
        return np.array([0.3 + 0.1 * k * T + 0.05 * T * T for k in range(self.ntr)])

    def DKdd(self, T):
        return np.array([0.1 * k + 0.1 * T for k in range(self.ntr)])


class Fixed:
    """A property module that hands out given arrays (copies unless shared)."""

    def __init__(self, D=None, DD=None, kt=None, Dkt=None, shared=False):
        self.values = {"TraceDiff": D, "DTraceDiff": DD, "Kdd": kt, "DKdd": Dkt}
        self.shared = shared

    def _get(self, name):
        v = self.values[name]
        return v if (self.shared or v is None or not isinstance(v, np.ndarray)) else v.copy()

    def TraceDiff(self, T, x):
        return self._get("TraceDiff")

    def DTraceDiff(self, T, x):
        return self._get("DTraceDiff")

    def Kdd(self, T):
        return self._get("Kdd")

    def DKdd(self, T):
        return self._get("DKdd")


# ---------------------------------------------------------------- inputs

def grid(n):
    """A non-uniform grid from 0 to 1."""
    return np.array([(i / (n - 1)) ** 1.3 for i in range(n)]) if n > 1 else np.zeros(n)


def profiles(n, ntr):
    i = np.arange(n)[:, None]
    k = np.arange(ntr)[None, :]
    return 2.0 + np.sin(i + 0.7 * k), np.cos(0.5 * i * (k + 1) + 0.3)


STEP = dict(Vj=-0.3, Wj=0.2, Xs=1.0, R=2.5, dts=0.1, Thj=1.7)
DSTEP = dict(DVj=0.7, DWj=-0.4, DXs=0.3, DR=-0.2, alphaj=0.9)
CONSTANTS = {"XH2O": 0.3, "Dscale": 2.0}


def ftr_call(xi, ujm, constants=None, **over):
    s = dict(STEP, **over)
    c = dict(CONSTANTS) if constants is None else constants
    return lambda: movifront.functionFTr(xi, s["Vj"], s["Wj"], ujm, s["Xs"], s["R"], s["dts"], s["Thj"], c)


def dtr_call(xi, ujm, vjm, constants=None, **over):
    s = dict(STEP, **DSTEP)
    s.update(over)
    c = dict(CONSTANTS) if constants is None else constants
    return lambda: movifront.derivativeFTr(
        xi, s["Vj"], s["Wj"], s["DVj"], s["DWj"], ujm, vjm, s["Xs"], s["DXs"], s["R"], s["DR"],
        s["dts"], s["Thj"], s["alphaj"], c)


# ---------------------------------------------------------------- both solver paths

def _outcome(call):
    try:
        r = call()
    except Exception as e:  # noqa: BLE001 - compared below, then re-raised
        return None, e
    return r, None


def _arrays(r):
    return [np.asarray(a) for a in (r if isinstance(r, tuple) else (r,))]


def bits_equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def _as_list(result):
    """The solver's result with a buffer of doubles as its first item turned
    into a list of floats, so that the kernel reads it item by item."""
    if type(result) is tuple and len(result) == 2:
        try:
            m = memoryview(result[0])
        except TypeError:
            return result
        if m.format == "d" and m.ndim == 1:
            return (m.tolist(), result[1])
    return result


def run_both(call):
    """Result (or exception) of `call`, after checking that the same call
    gives the same bits or the same exception with thomas_vecteurs wrapped in
    plain Python, and with its solution handed back as a list of floats."""
    orig = movifront.thomas_vecteurs
    r1, e1 = _outcome(call)
    others = []
    for wrapper in (lambda *args: orig(*args), lambda *args: _as_list(orig(*args))):
        movifront.thomas_vecteurs = wrapper
        try:
            others.append(_outcome(call))
        finally:
            movifront.thomas_vecteurs = orig
    for r2, e2 in others:
        if e1 is not None or e2 is not None:
            assert (type(e1), str(e1)) == (type(e2), str(e2))
            continue
        assert isinstance(r1, tuple) == isinstance(r2, tuple)
        a1, a2 = _arrays(r1), _arrays(r2)
        assert len(a1) == len(a2) and all(bits_equal(x, y) for x, y in zip(a1, a2))
    if e1 is not None:
        raise e1
    return r1


# ---------------------------------------------------------------- spies

class Seen:
    """An object as a spy saw it; equal only to Is(that object)."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return NotImplemented

    def __repr__(self):
        return f"Seen({type(self.obj).__name__} at {id(self.obj):#x})"


def seen(args):
    return tuple(a if isinstance(a, (int, float, str, tuple)) else Seen(a) for a in args)


class Is:
    """Matches exactly the given object."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return isinstance(other, Seen) and other.obj is self.obj

    def __repr__(self):
        return f"Is({type(self.obj).__name__} at {id(self.obj):#x})"


class Exact:
    """Matches an equal value of exactly the same type (float, not a subclass)."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is type(self.value) and other == self.value

    def __repr__(self):
        return f"Exact({self.value!r})"


class Recorder:
    """One log for every call the kernels make into np, mp, the solver and
    the constants mapping. `zeros` keeps the arrays np.zeros handed out."""

    def __init__(self, monkeypatch, props=None, constants=None):
        self.log = []
        self.zeros = []
        self.systems = []  # copies of (lower, diagonal, upper, sm) per solve
        self.solutions = []  # copies of the first item each solve returned
        log = self.log
        rec = self

        class NpSpy:
            def shape(self, obj):
                log.append(("np.shape",) + seen((obj,)))
                return np.shape(obj)

            def zeros(self, shape):
                log.append(("np.zeros", shape))
                a = np.zeros(shape)
                rec.zeros.append(a)
                return a

        target = props if props is not None else movifront.mp

        class MpSpy:
            def __getattr__(self, name):
                fn = getattr(target, name)

                def spy(*args):
                    log.append(("mp." + name,) + seen(args))
                    return fn(*args)

                return spy

        solver = movifront.thomas_vecteurs

        def thomas(*args):
            log.append(("thomas_vecteurs",) + seen(args))
            rec.systems.append(tuple(np.array(a, copy=True) for a in args))
            res = solver(*args)
            rec.solutions.append(np.array(res[0], copy=True))
            return res

        monkeypatch.setattr(movifront, "np", NpSpy())
        monkeypatch.setattr(movifront, "mp", MpSpy())
        monkeypatch.setattr(movifront, "thomas_vecteurs", thomas)
        self.constants = Consts(log, CONSTANTS if constants is None else constants)

    def names(self):
        return [e[0] for e in self.log]


class Consts(Mapping):
    """A mapping (not a dict) that logs each read."""

    def __init__(self, log, data):
        self._log, self._data = log, dict(data)

    def __getitem__(self, key):
        self._log.append(("constants", key))
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


# ---------------------------------------------------------------- reference rows

def balance_rows(xi, Vj, Wj, u0, Xs, R, dts, D, kt):
    """Rows of one species' step from the cell balance over [r-, r+]
    (radius r = Xs + h*f, grid velocity w = Vj + f*(Wj - Vj)), in plain
    Python, independent of any evaluation order."""
    xi = [float(v) for v in xi]
    n = len(xi)
    h = R - Xs
    up, lo, di, sm = ([0.0] * n for _ in range(4))
    for i in range(1, n - 1):
        fp, fm = (xi[i] + xi[i + 1]) / 2, (xi[i - 1] + xi[i]) / 2
        rp, rm = Xs + h * fp, Xs + h * fm
        wp, wm = Vj + fp * (Wj - Vj), Vj + fm * (Wj - Vj)
        up[i] = 0.5 * dts * (h * rp * wp + h * D + 2 * rp * D / (xi[i + 1] - xi[i]))
        lo[i] = 0.5 * dts * (-h * rm * wm - h * D + 2 * rm * D / (xi[i] - xi[i - 1]))
        vol = -h * (rp * rp - rm * rm)
        di[i] = 0.5 * vol - up[i] - lo[i]
        sm[i] = 0.5 * vol * u0[i]
    di[0] = D - (xi[1] - xi[0]) * h * Vj * (1 - kt)
    up[0] = -D
    di[n - 1] = (xi[n - 1] - xi[n - 2]) * h * Wj + D
    lo[n - 1] = -D
    return lo, di, up, sm


def grouped_rows(xi, Vj, Wj, u0, Xs, R, dts, D, kt, *, sensitivity):
    """The same rows with the evaluation order the kernels keep: functionFTr's
    upper and lower (sensitivity=False) or derivativeFTr's (True)."""
    xi = [float(v) for v in xi]
    n = len(xi)
    h = R - Xs
    t10 = ((Vj + Vj) - Wj) * Xs - Vj * R
    up, lo, di, sm = ([0.0] * n for _ in range(4))
    for i in range(1, n - 1):
        h12, h23 = xi[i] - xi[i - 1], xi[i + 1] - xi[i]
        x23, x12 = 0.5 * xi[i] + 0.5 * xi[i + 1], 0.5 * xi[i] + 0.5 * xi[i - 1]
        Bp = ((x23 * t10 + ((x23 * x23) * h) * (Vj - Wj)) - D) - Vj * Xs
        Bm = ((x12 * t10 + ((x12 * x12) * h) * (Vj - Wj)) - D) - Vj * Xs
        Lp = (2 * (h * x23 + Xs)) * D
        Lm = (2 * (h * x12 + Xs)) * D
        if sensitivity:
            up[i] = ((h * h23) * Bp - Lp) * ((-0.5 * dts) / h23)
            lo[i] = ((Lm + (h * h12) * Bm) * ((1 / h12) * dts)) * 0.5
        else:
            up[i] = -0.5 * (((1 / h23) * ((h23 * h) * Bp - Lp)) * dts)
            lo[i] = (0.5 * dts) * (h * Bm + Lm / h12)
        vol = ((((2 - x12) - x23) * Xs + (x23 + x12) * R) * (h * h)) * (x12 - x23)
        di[i] = (0.5 * vol - up[i]) - lo[i]
        sm[i] = (0.5 * u0[i]) * vol
    di[0] = D - (((xi[1] - xi[0]) * h) * Vj) * (1 - kt)
    up[0] = -D
    di[n - 1] = ((xi[n - 1] - xi[n - 2]) * h) * Wj + D
    lo[n - 1] = -D
    return lo, di, up, sm


def residual(system, x):
    """max |A x - sm| relative to max |row terms|, rows as lower, diagonal,
    upper, sm."""
    lo, di, up, sm = (list(map(float, a)) for a in system)
    x = list(map(float, x))
    n = len(x)
    worst = 0.0
    for i in range(n):
        terms = [di[i] * x[i]]
        if i > 0:
            terms.append(lo[i] * x[i - 1])
        if i < n - 1:
            terms.append(up[i] * x[i + 1])
        scale = max([abs(t) for t in terms] + [abs(sm[i]), 1e-300])
        worst = max(worst, abs(sum(terms) - sm[i]) / scale)
    return worst


def close_rows(a, b, rel=1e-12):
    """Each of the four arrays agrees within rel of its largest entry."""
    for x, y in zip(a, b):
        x, y = np.asarray(x, float), np.asarray(y, float)
        scale = max(np.max(np.abs(y)), 1e-300)
        if not np.max(np.abs(x - y)) <= rel * scale:
            return False
    return True
