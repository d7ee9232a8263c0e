"""No call writes into what it was given, on success or on failure.

Every array argument is a strided view into a larger buffer whose gaps hold
a NaN with a payload of its own, and the entries the kernels never read
(lower[0], upper[n-1], rows 0 and n-1 of the trace concentrations) hold NaNs
with other payloads; afterwards the whole buffer must hold the same bytes.
Mapping items, the property module's results (the DKdd result included,
which derivativeFTr scales into a copy of its own) and arrays the property
module shares between calls must be unchanged too. Failures are placed as
late in each call as they go: after rows were filled, after species were
solved, after the property functions were called.
"""
import struct

import numpy as np
import pytest

import movifront
from robust_cases import Props, Snapshot, rebound, valid_args

N, NTR = 7, 3


def nan(payload):
    return struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000 | payload))[0]


GAP = nan(0xDEAD)


def guarded(values, step=-2):
    """`values` as a view with stride `step` (negative: reversed in memory)
    into a buffer padded with GAP on every side and between the entries."""
    v = np.asarray(values, dtype=float)
    k = abs(step)
    if v.ndim == 1:
        buf = np.full(v.shape[0] * k + 2, GAP)
        view = buf[1:-1][::step] if step < 0 else buf[1:-1:step]
    else:
        buf = np.full((v.shape[0] * k + 2, v.shape[1] * 2 + 2), GAP)
        view = buf[1:-1, 1:-1][::step, ::2] if step < 0 else buf[1:-1:step, 1:-1:2]
    view[...] = v
    if not values.flags.writeable:
        view.setflags(write=False)
        buf.setflags(write=False)
    return view, buf


def unread_nans(func, args):
    """NaNs with payloads where the kernels never look."""
    if func == "thomas_vecteurs":
        args["lower"][0] = nan(1)
        args["upper"][-1] = nan(2)
    elif func in ("functionFTr", "derivativeFTr"):
        for p in ("ujm", "vjm"):
            if p in args:
                args[p] = args[p].copy()
                args[p][0, :] = nan(3)
                args[p][-1, :] = nan(4)
                if func == "derivativeFTr":
                    args[p].setflags(write=False)
    else:
        for p in ("ujm", "u"):
            args[p][0] = nan(5)
            args[p][-1] = nan(6)


class Shared(Props):
    """Hands out the same arrays on every call (the kernels must not write
    them); `length` shortens one of them to make a species fail."""

    def __init__(self, ntr, short=None):
        super().__init__(ntr)
        p = Props(ntr)
        self.arrays = {"TraceDiff": p.TraceDiff(1.7, 0.3), "DTraceDiff": p.DTraceDiff(1.7, 0.3),
                       "Kdd": p.Kdd(1.7), "DKdd": p.DKdd(1.7)}
        if short:
            self.arrays[short] = self.arrays[short][: ntr - 1]

    def TraceDiff(self, T, x):
        return self.arrays["TraceDiff"] * 1.0  # the quotient is new either way

    def DTraceDiff(self, T, x):
        return self.arrays["DTraceDiff"] * 1.0

    def Kdd(self, T):
        return self.arrays["Kdd"]

    def DKdd(self, T):
        return self.arrays["DKdd"]


class Recorded(Props):
    """Fresh arrays, each remembered with its bytes when it was returned."""

    def __init__(self, ntr):
        super().__init__(ntr)
        self.returned = Snapshot([])

    def __getattribute__(self, name):
        attr = super().__getattribute__(name)
        if name in ("TraceDiff", "DTraceDiff", "Kdd", "DKdd"):
            def recorded(*args):
                r = attr(*args)
                self.returned.add(r)
                return r
            return recorded
        return attr


class FailingSolver:
    """Fails at the solve numbered `at`, after the ones before went through."""

    def __init__(self, at):
        self.real, self.at, self.count = movifront.thomas_vecteurs, at, 0

    def __call__(self, *system):
        self.count += 1
        if self.count == self.at:
            raise ZeroDivisionError("float division")
        return self.real(*system)


def thomas_zero_pivot_at(args, k):
    """diago changed so that the elimination meets an exact zero at row k."""
    lo, di, up = (list(map(float, args[p])) for p in ("lower", "diago", "upper"))
    cp = up[0] / di[0]
    for i in range(1, k):
        cp = up[i] / (di[i] - lo[i] * cp)
    d = args["diago"].copy()
    d[k] = lo[k] * cp
    return {"diago": d}


def late_zero_width(args):
    xi = args["xi"].copy()
    xi[N - 2] = xi[N - 3]
    xi.setflags(write=args["xi"].flags.writeable)
    return {"xi": xi}


# (function, case, changes to the arguments, globals, exception)
CASES = [
    ("thomas_vecteurs", "ok", lambda a: {}, {}, None),
    ("thomas_vecteurs", "zero pivot in the last elimination row",
     lambda a: thomas_zero_pivot_at(a, N - 2), {}, ZeroDivisionError),
    ("thomas_vecteurs", "upper too short", lambda a: {"upper": a["upper"][: N - 2]}, {},
     IndexError),
]
for _f in ("functionF", "jacobianF"):
    CASES += [
        (_f, "ok", lambda a: {}, {}, None),
        (_f, "zero width in the last interior row", late_zero_width, {}, ZeroDivisionError),
        (_f, "ujm too short", lambda a: {"ujm": a["ujm"][: N - 2]}, {}, IndexError),
        (_f, "missing kpl", lambda a: {"constants": {"Czirc": 4.0}}, {}, KeyError),
    ]
for _f, _solves in (("functionFTr", 1), ("derivativeFTr", 2)):
    CASES += [
        (_f, "ok", lambda a: {}, {}, None),
        (_f, "ok with shared property arrays", lambda a: {}, {"mp": "shared"}, None),
        (_f, "last species' solve fails", lambda a: {},
         {"thomas_vecteurs": _solves * NTR}, ZeroDivisionError),
        (_f, "Kdd short of the last species", lambda a: {}, {"mp": "short Kdd"}, IndexError),
        (_f, "zero width in the last interior row", late_zero_width, {}, ZeroDivisionError),
        (_f, "missing Dscale", lambda a: {"constants": {"XH2O": 0.3}}, {}, KeyError),
    ]
CASES += [
    ("derivativeFTr", "vjm short of the last species",
     lambda a: {"vjm": a["vjm"][:, : NTR - 1]}, {}, IndexError),
    ("derivativeFTr", "DKdd short of the last species", lambda a: {}, {"mp": "short DKdd"},
     IndexError),
]


def build_globals(spec):
    glob = {"mp": Recorded(NTR)}
    shared = None
    for k, v in spec.items():
        if k == "mp":
            shared = Shared(NTR, short={"shared": None, "short Kdd": "Kdd",
                                        "short DKdd": "DKdd"}[v])
            glob["mp"] = shared
        else:
            glob["thomas_vecteurs"] = FailingSolver(v)
    return glob, shared


@pytest.mark.parametrize("step", [-2, 3], ids=["reversed", "strided"])
@pytest.mark.parametrize("func, case, change, spec, expected", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_arguments_and_property_results_unchanged(func, case, change, spec, expected, step):
    args = valid_args(func, N, NTR)
    unread_nans(func, args)
    args.update(change(args))
    buffers = []
    for p, v in args.items():
        if isinstance(v, np.ndarray):
            args[p], buf = guarded(v, step)
            buffers.append(buf)
    glob, shared = build_globals(spec)
    before = Snapshot(list(args.values()) + buffers +
                      (list(shared.arrays.values()) if shared else []))
    with rebound(**glob):
        if expected is None:
            movifront.__dict__[func](*args.values())
        else:
            with pytest.raises(expected):
                movifront.__dict__[func](*args.values())
    assert before.changed() == []
    if isinstance(glob["mp"], Recorded):
        assert glob["mp"].returned.changed() == []
