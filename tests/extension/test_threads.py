"""The kernels called from 8 threads at once give the single-threaded results.

The trace kernels run with a property module in plain Python and with
thomas_vecteurs either the module's own or behind a Python wrapper that
yields the interpreter lock, and the switch interval is cut to a
microsecond, so the threads really interleave inside calls. Each thread works on inputs shared by all threads (never
written) and on inputs of its own, over the success path and a failure path
of every function; every result must equal the single-threaded one bit for
bit, and every failure must have the same type and message.
"""
import struct
import sys
import threading
import time

import numpy as np
import pytest

import movifront
from robust_cases import FUNCTIONS, Props, call, rebound, valid_args

THREADS = 8
ROUNDS = 40
N, NTR = 24, 3


def as_bytes(r):
    """Everything a result holds, as bytes (floats and arrays bit for bit)."""
    if isinstance(r, tuple):
        return b"(" + b",".join(as_bytes(x) for x in r) + b")"
    if isinstance(r, dict):
        return b"{" + b",".join(k.encode() + b":" + as_bytes(v) for k, v in r.items()) + b"}"
    if isinstance(r, float):
        return struct.pack("<d", r)
    a = np.asarray(r)
    return repr((a.dtype.str, a.shape)).encode() + a.tobytes()


def outcome(func, args):
    try:
        return ("ok", as_bytes(call(func, args)))
    except Exception as e:  # noqa: BLE001 - compared with the reference
        return (type(e).__name__, str(e))


def failing(func, args):
    """The same call made to fail late, inside the kernel."""
    bad = dict(args)
    if func == "thomas_vecteurs":
        bad["upper"] = args["upper"][: N - 3]
    elif func == "derivativeFTr":
        bad["vjm"] = args["vjm"][:, : NTR - 1]
    else:
        bad["ujm"] = args["ujm"][: N - 4]
    return bad


def per_thread_args(func, t):
    """Inputs of thread t: the valid ones, scaled so that each thread's
    results differ."""
    args = valid_args(func, N, NTR)
    for p, v in args.items():
        if isinstance(v, np.ndarray) and p != "xi":
            w = v * (1.0 + 0.01 * t)
            w.setflags(write=v.flags.writeable)
            args[p] = w
        elif isinstance(v, float) and p in ("dt", "dts", "R0", "R"):
            args[p] = v * (1.0 + 0.001 * t)
    return args


class Inside:
    """How many threads are inside a call right now, and how often a solve
    began while another thread was inside one of its own calls."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = 0
        self.overlaps = 0

    def enter(self):
        with self.lock:
            self.now += 1

    def leave(self):
        with self.lock:
            self.now -= 1

    def seen(self):
        with self.lock:
            if self.now > 1:
                self.overlaps += 1


INSIDE = Inside()


class YieldingSolver:
    """thomas_vecteurs through Python, giving the lock away before and after."""

    def __init__(self):
        self.solver = movifront.thomas_vecteurs

    def __call__(self, *system):
        INSIDE.seen()
        time.sleep(0)
        r = self.solver(*system)
        time.sleep(0)
        return r


class YieldingProps(Props):
    def TraceDiff(self, T, x):
        INSIDE.seen()
        time.sleep(0)
        return super().TraceDiff(T, x)

    def Kdd(self, T):
        time.sleep(0)
        return super().Kdd(T)


@pytest.fixture(params=["Python solver", "own solver"])
def interleaving(request):
    """The trace kernels' solver behind a yielding Python wrapper, or the
    module's own (then the threads meet only inside the property module)."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    solver = YieldingSolver() if request.param == "Python solver" else movifront.thomas_vecteurs
    with rebound(mp=YieldingProps(NTR), thomas_vecteurs=solver):
        yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("inputs", ["shared", "per thread"])
def test_threads_agree_with_one_thread(interleaving, inputs):
    shared = {f: valid_args(f, N, NTR) for f in FUNCTIONS}
    work = []  # per thread: [(func, args, expected outcome)]
    for t in range(THREADS):
        mine = []
        for func in FUNCTIONS:
            args = shared[func] if inputs == "shared" else per_thread_args(func, t)
            for a in (args, failing(func, args)):
                mine.append((func, a, outcome(func, a)))
        work.append(mine)
    assert all(exp[0] == "ok" for mine in work for _, a, exp in mine[::2])
    assert all(exp[0] != "ok" for mine in work for _, a, exp in mine[1::2])

    start = threading.Barrier(THREADS)
    mismatches, crashes = [], []

    def run(t):
        try:
            start.wait()
            for r in range(ROUNDS):
                # Each thread walks the calls in its own order.
                for func, args, expected in work[t][t % 3:] + work[t][:t % 3]:
                    INSIDE.enter()
                    try:
                        got = outcome(func, args)
                    finally:
                        INSIDE.leave()
                    if got != expected:
                        mismatches.append((t, r, func, got[0], expected[0]))
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            crashes.append((t, e))

    INSIDE.overlaps = 0
    threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert crashes == []
    assert mismatches == []
    assert INSIDE.overlaps > 0  # the threads did run inside each other's calls
