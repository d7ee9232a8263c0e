"""No call leaks memory, references or buffer exports, on any path.

Each case repeats one call many times, on the success path or on one family
of failure (binding, conversion, mapping reads, zero divisor, index, missing
module global, count conversion, property module, solver and unpacking), and
checks that

- the memory traced by tracemalloc (which also sees NumPy's data buffers) and
  the process's resident size do not grow beyond noise,
- sys.gettotalrefcount (debug interpreters only) does not grow,
- every argument, mapping key and value, and the module globals involved
  keep their reference counts.

A second group passes array.array arguments (and property and solver results)
and checks that each can be resized after the call, which array.array refuses
while any buffer export is still live.
"""
import array
import gc
import os
import sys
import tracemalloc
from collections.abc import Mapping

import numpy as np
import pytest

import movifront
from robust_cases import DELETE, FUNCTIONS, PARAMS, TRACE, Props, kind, rebound, valid_args

N, NTR = 256, 3
# tools/sanitize.sh reruns this module with a handful of calls under
# LeakSanitizer, which names any block left behind with its allocation stack.
CALLS = int(os.environ.get("MOVIFRONT_LEAK_CALLS", 1000))
WARMUP = min(100, CALLS)
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


class LeakError(Exception):
    pass


class BadFloat:
    def __float__(self):
        raise LeakError("float")


class RaisingMapping(Mapping):
    def __getitem__(self, key):
        raise LeakError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


class RaisingDivisor:
    def __rtruediv__(self, other):
        raise LeakError("Dscale")


class ShapeShim:
    """np with np.shape answering a fixed extent."""

    def __init__(self, extent):
        self.extent = extent
        self.zeros = np.zeros

    def shape(self, obj):
        return (self.extent, self.extent)


class NthSolve:
    """thomas_vecteurs that returns `bad` (or raises it, for an exception) at
    the solve numbered `at` of each call; reset() starts a new call."""

    def __init__(self, bad, at):
        self.solver = movifront.thomas_vecteurs
        self.bad, self.at, self.count = bad, at, 0

    def reset(self):
        self.count = 0

    def __call__(self, *system):
        self.count += 1
        if self.count == self.at:
            if isinstance(self.bad, BaseException):  # a fresh one: no traceback piles up
                raise type(self.bad)(*self.bad.args)
            return self.bad
        return self.solver(*system)


# ---------------------------------------------------------------- the cases

def _last(func, wanted):
    """The last parameter of that kind (for thomas_vecteurs, sm whatever is asked)."""
    found = [p for p in PARAMS[func] if kind(func, p).startswith(wanted)]
    return found[-1] if found else PARAMS[func][-1]


def generic_cases(func):
    """(family, changes to the arguments, call style, globals, exception)."""
    # The first view parameter (derivativeFTr's are all read-only).
    view = next(p for p in PARAMS[func] if kind(func, p)[0] in "wr")
    last_view = [p for p in PARAMS[func] if kind(func, p)[0] in "wr"][-1]
    cases = [
        ("ok", {}, "pos", {}, None),
        ("binding:count", {}, "short", {}, TypeError),
        ("binding:duplicate", {}, "dup", {}, TypeError),
        ("binding:unknown keyword", {}, "unknown", {}, TypeError),
        ("binding:unfilled", {}, "gap", {}, TypeError),
        ("conversion:list", {view: [0.0] * N}, "pos", {}, TypeError),
        ("conversion:dtype of last view", {last_view: np.zeros(
            (N, NTR) if kind(func, last_view)[1] == "2" else N, np.int64)}, "pos", {}, ValueError),
        ("conversion:dimensions", {view: np.zeros((N, 2))}, "pos", {}, ValueError),
        ("conversion:byte order", {view: np.zeros(N, ">f8")}, "pos", {}, ValueError),
        ("name:np", {}, "kw", {"np": DELETE}, NameError),
    ]
    if func != "thomas_vecteurs":  # its n is the length of sm's buffer
        cases += [
            ("count:overflow", {}, "pos", {"np": ShapeShim(2 ** 40)}, OverflowError),
            ("count:not an integer", {}, "pos", {"np": ShapeShim(2.5)}, TypeError),
        ]
    if func != "derivativeFTr":
        ro = np.zeros(N)
        ro.setflags(write=False)
        cases.append(("conversion:read-only", {view: ro}, "pos", {}, ValueError))
    if func != "thomas_vecteurs":
        last_float = _last(func, "float")
        cases += [
            ("conversion:float from str", {last_float: "1.0"}, "pos", {}, TypeError),
            ("conversion:float raises", {last_float: BadFloat()}, "pos", {}, LeakError),
            ("mapping:raises", {"constants": RaisingMapping()}, "pos", {}, LeakError),
        ]
    return cases


def specific_cases(func):
    a = valid_args(func, N, NTR)
    if func == "thomas_vecteurs":
        pivot = a["diago"].copy()
        pivot[0] = 0.0
        return [
            ("zero divisor:first pivot", {"diago": pivot}, ZeroDivisionError),
            ("index:short lower", {"lower": a["lower"][:N - 1]}, IndexError),
            ("index:None upper", {"upper": None}, IndexError),
            ("ok:empty system", {k: None for k in a}, None),
            ("ok:one row", {k: v[:1] for k, v in a.items()}, None),
        ]
    if func in ("functionF", "jacobianF"):
        late = a["xi"].copy()
        late[N - 2] = late[N - 3]
        early = a["xi"].copy()
        early[1] = early[0]
        return [
            ("mapping:missing key", {"constants": {"Czirc": 4.0}}, KeyError),
            ("mapping:value", {"gamma": dict(a["gamma"], dXdt="x")}, TypeError),
            ("zero divisor:first cell", {"xi": early}, ZeroDivisionError),
            ("zero divisor:last interior cell", {"xi": late}, ZeroDivisionError),
            ("zero divisor:Cm == Czirc", {"constants": {"Czirc": 2.0, "kpl": 0.5}},
             ZeroDivisionError),
            ("index:short ujm", {"ujm": a["ujm"][:N - 3]}, IndexError),
            ("index:xi None", {"xi": None}, IndexError),
        ]
    late = a["xi"].copy()
    late[N - 2] = late[N - 3]
    out = [
        ("mapping:missing Dscale", {"constants": {"XH2O": 0.3}}, KeyError),
        ("mapping:XH2O value", {"constants": {"XH2O": None, "Dscale": 2.0}}, TypeError),
        ("property:division raises", {"constants": {"XH2O": 0.3, "Dscale": RaisingDivisor()}},
         LeakError),
        ("zero divisor:last interior cell", {"xi": late}, ZeroDivisionError),
        ("index:short ujm", {"ujm": a["ujm"][:N - 3]}, IndexError),
        ("index:one node", {"xi": a["xi"][:1]}, IndexError),
    ]
    if func == "derivativeFTr":
        out.append(("index:vjm missing last column", {"vjm": a["vjm"][:, :NTR - 1]}, IndexError))
    return out


class LastPropertyRaises(Props):
    def DKdd(self, T):  # derivativeFTr's last property call
        raise LeakError("DKdd")


def property_cases():
    """(family, property module, exception) for the trace kernels."""

    class Raising(Props):
        def Kdd(self, T):
            raise LeakError("Kdd")

    class Interrupting(Props):
        def TraceDiff(self, T, x):
            raise KeyboardInterrupt

    class Listing(Props):
        def Kdd(self, T):
            return [0.1] * NTR

    return [
        ("property:raises", Raising(NTR), LeakError),
        ("property:KeyboardInterrupt", Interrupting(NTR), KeyboardInterrupt),
        ("property:not a buffer", Listing(NTR), TypeError),
        ("property:short result", Props(NTR, length=NTR - 1), IndexError),
        ("property:None", type("NoneKdd", (Props,), {"Kdd": lambda self, T: None})(NTR),
         IndexError),
    ]


def solver_cases():
    """(family, thomas_vecteurs stand-in, exception); the bad answer comes at
    the second solve, after a species (or a step solve) went through."""
    short = np.zeros(3)
    return [
        ("solver:raises", NthSolve(ZeroDivisionError("float division"), 2), ZeroDivisionError),
        ("unpacking:three items", NthSolve((short, 0.0, 0.0), 2), ValueError),
        ("unpacking:one item", NthSolve((short,), 2), ValueError),
        ("unpacking:not iterable", NthSolve(42, 2), TypeError),
        ("solver:items not numbers", NthSolve((["x"] * N, 0.0), 2), TypeError),
        ("solver:short solution", NthSolve((short, 0.0), 2), IndexError),
        ("name:thomas_vecteurs", DELETE, NameError),
    ]


def all_cases():
    for func in FUNCTIONS:
        for family, changes, style, glob, exc in generic_cases(func):
            yield pytest.param(func, changes, style, glob, exc, id=f"{func}-{family}")
        for family, changes, exc in specific_cases(func):
            yield pytest.param(func, changes, "pos", {}, exc, id=f"{func}-{family}")
    yield pytest.param("derivativeFTr", {}, "pos", {"mp": LastPropertyRaises(NTR)}, LeakError,
                       id="derivativeFTr-property:DKdd raises")
    for func in TRACE:
        for family, props, exc in property_cases():
            yield pytest.param(func, {}, "pos", {"mp": props}, exc, id=f"{func}-{family}")
        for family, solver, exc in solver_cases():
            yield pytest.param(func, {}, "pos", {"thomas_vecteurs": solver}, exc,
                               id=f"{func}-{family}")


def make_call(func, changes, style):
    args = valid_args(func, N, NTR)
    args.update(changes)
    fn = getattr(movifront, func)
    values = list(args.values())
    names = list(args)
    if style == "pos":
        return args, lambda: fn(*values)
    if style == "kw":
        return args, lambda: fn(**args)
    if style == "short":
        return args, lambda: fn(*values[:-1])
    if style == "dup":
        return args, lambda: fn(*values, **{names[0]: values[0]})
    if style == "unknown":
        return args, lambda: fn(*values, bogus=values[0])
    if style == "gap":
        kw = dict(args)
        del kw[names[len(names) // 2]]
        return args, lambda: fn(**kw)
    raise AssertionError(style)


# ---------------------------------------------------------------- measuring

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat(run, expected, count):
    for _ in range(count):
        try:
            run()
        except BaseException as e:  # noqa: BLE001 - checked right here
            if expected is None or not isinstance(e, expected):
                raise
        else:
            assert expected is None, f"no {expected.__name__} raised"


def watched_objects(args, glob):
    objs = list(args.values())
    for v in args.values():
        if isinstance(v, dict):
            objs += list(v.keys()) + list(v.values())
    objs += [movifront.np, movifront.mp, movifront.thomas_vecteurs]
    objs += [g for g in glob.values() if g is not DELETE]
    return [o for o in objs if o is not None]  # None is watched with a tolerance


def memory_grew(g):
    """Whether a window of CALLS calls grew the memory beyond noise: a leaked
    float is 24 bytes a call, a leaked array of N doubles 2 KiB."""
    if g["traced"] >= 8 * 1024:
        return True
    # the sanitizer's quarantine holds freed memory resident
    return not UNDER_ASAN and g["resident"] >= 1024 * 1024


def growth(run, expected, watched):
    """Runs the call CALLS times after a warm-up and reports what grew.

    The interpreter sizes some of its own structures up once, on first need
    (3.13 takes 1.9 MB on one of the error paths, well after the warm-up), so
    a window whose memory grew is followed by a second one and the memory is
    judged by that: a leak grows in every window, a one-off growth in one."""
    total = getattr(sys, "gettotalrefcount", None)
    repeat(run, expected, WARMUP)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    none_refs = sys.getrefcount(None)
    tracemalloc.start()
    try:
        repeat(run, expected, WARMUP)
        gc.collect()
        total0 = total() if total else 0
        for window in (1, 2):
            traced0, rss0 = tracemalloc.get_traced_memory()[0], resident_bytes()
            repeat(run, expected, CALLS)
            gc.collect()
            traced1, rss1 = tracemalloc.get_traced_memory()[0], resident_bytes()
            memory = {"traced": traced1 - traced0, "resident": rss1 - rss0, "windows": window}
            if not memory_grew(memory):
                break
        total1 = total() if total else 0
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]  # counted the same way as `refs`
    changed = [(i, type(watched[i]).__name__, b, a)
               for i, (b, a) in enumerate(zip(refs, after)) if a != b]
    return {
        **memory,
        "totalrefcount": total1 - total0,
        "None refs": sys.getrefcount(None) - none_refs,
        "changed refcounts": changed,
    }


@pytest.fixture
def trace_props():
    with rebound(mp=Props(NTR)):
        yield


@pytest.mark.parametrize("func, changes, style, glob, expected", list(all_cases()))
def test_repeated_calls_hold_nothing(trace_props, func, changes, style, glob, expected):
    args, run = make_call(func, changes, style)
    for g in glob.values():
        if isinstance(g, NthSolve):
            inner = run

            def run(inner=inner, solver=g):
                solver.reset()
                return inner()

    watched = watched_objects(args, glob)
    with rebound(**glob):
        g = growth(run, expected, watched)
    assert g["changed refcounts"] == [], g
    assert abs(g["None refs"]) < max(CALLS // 10, 20), g
    assert not memory_grew(g), g
    assert g["totalrefcount"] < max(CALLS // 10, 20), g


# ---------------------------------------------------------------- buffer exports

def exporters(func, args):
    """The arguments again, with every view given as array.array (1-D) or as
    a 2-D memoryview over one; returns (args, [(exporter, owner)])."""
    out, held = dict(args), []
    for p, v in args.items():
        if not isinstance(v, np.ndarray):
            continue
        owner = array.array("d", v.ravel().tolist())
        if v.ndim == 1:
            out[p] = owner
            held.append((owner, owner))
        else:
            mv = memoryview(owner).cast("B").cast("d", list(v.shape))
            out[p] = mv
            held.append((mv, owner))
    return out, held


def assert_released(held):
    for exporter, owner in held:
        if exporter is not owner:
            exporter.release()  # BufferError while an export of it is live
        owner.append(1.0)  # BufferError while an export of it is live
        owner.pop()


class Kept(array.array):
    """An array.array that a property module keeps; dividing or scaling it
    by a float gives it back, so the kernels' quotients are the kept array."""

    def __truediv__(self, other):
        return self

    def __mul__(self, other):
        return self


class ArrayProps(Props):
    """Property results as array.array objects kept by the module."""

    def __init__(self, ntr):
        super().__init__(ntr)
        p = Props(ntr)
        self.kept = {"TraceDiff": Kept("d", p.TraceDiff(1.7, 0.3)),
                     "DTraceDiff": Kept("d", p.DTraceDiff(1.7, 0.3)),
                     "Kdd": Kept("d", p.Kdd(1.7)), "DKdd": Kept("d", p.DKdd(1.7))}

    def TraceDiff(self, T, x):
        return self.kept["TraceDiff"]

    def DTraceDiff(self, T, x):
        return self.kept["DTraceDiff"]

    def Kdd(self, T):
        return self.kept["Kdd"]

    def DKdd(self, T):
        return self.kept["DKdd"]


class ArraySolver:
    """thomas_vecteurs answering with array.array solutions, kept for the
    check; optionally failing at the solve numbered `fail_at`."""

    def __init__(self, fail_at=None):
        self.solver = movifront.thomas_vecteurs
        self.kept, self.fail_at = [], fail_at

    def __call__(self, *system):
        if len(self.kept) + 1 == self.fail_at:
            raise LeakError("solve")
        x, nx2 = self.solver(*system)
        self.kept.append(array.array("d", list(x)))
        return self.kept[-1], nx2


BUFFER_CASES = [
    ("ok", None),
    ("binding", TypeError),
    ("last argument", TypeError),
    ("kernel", (IndexError, LeakError)),
]


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("outcome, expected", BUFFER_CASES, ids=[c[0] for c in BUFFER_CASES])
def test_buffers_released_after_every_call(func, outcome, expected):
    args = valid_args(func, N, NTR)
    if outcome == "kernel" and func in ("thomas_vecteurs", "functionF", "jacobianF"):
        key = "lower" if func == "thomas_vecteurs" else "ujm"
        args[key] = args[key][:N - 3]  # read past its end late in the call
    props, solver = ArrayProps(NTR), ArraySolver(fail_at=2 if outcome == "kernel" else None)
    glob = {"mp": props, "thomas_vecteurs": solver} if func in TRACE else {}
    fn = getattr(movifront, func)
    with rebound(**glob):
        for _ in range(3):
            given, held = exporters(func, args)
            values = list(given.values())
            if outcome == "binding":
                values.pop()
            elif outcome == "last argument":  # every view converted before it fails
                last = PARAMS[func].index(_last(func, "float"))
                values[last] = "x"
            solver.kept.clear()
            if expected is None:
                fn(*values)
            else:
                with pytest.raises(expected):
                    fn(*values)
            assert_released(held)
            assert_released([(a, a) for a in props.kept.values()])
            assert_released([(a, a) for a in solver.kept])
