#!/usr/bin/env python3
"""Timings of movifront's five kernels against NumPy, SciPy/LAPACK and Numba peers.

    python benchmarks/kernels/run.py [--quick] [--json out.json]
    python benchmarks/kernels/run.py --check            # verify the peers only
    python benchmarks/kernels/run.py --spin functionFTr 100 10 5   # loop one call (for perf)

movifront is imported from the path (an installed package, or PYTHONPATH set to
a build directory); its property module is bench_matprops (next to this file).
Every candidate gets the same arguments and is called from a Python loop, as a
driver calls it. Candidates alternate in rounds (A B C A B C ...) so that the
machine's noise falls on all of them alike; each round times one batch of calls
per candidate. Ratios are movifront / candidate per round; the table shows
their median and the spread between the lower and upper quartile.

Floors are rows no implementation can beat:
  calls    the calls a caller can observe (mapping reads, np.shape, np.zeros,
           the property module), made from a Python loop;
  calls-min  only the calls whose results a caller sees: no np.zeros for an
           array nobody else sees (work arrays, faces, the solver's cp and
           dp, the per-species systems);
  traffic  for n >= 1000, calls + the bytes the kernel must read and write at
           the speed of np.copyto on the same number of bytes;
  write    for n >= 1000, the calls and a first write of every array the
           kernel must write (so the first touch of np.zeros pages is paid);
  chain    thomas_vecteurs only: the pivot recurrence c = u/(d - l*c) alone
           (the division-latency chain of the elimination), and chain+ the
           whole serial path (both sweeps and the ordered norm), compiled.
With --native the kernels are also timed without Python (kernels_only.cpp,
built from the repository's src/): the ratio to that row is the cost of the Python boundary
and of np.zeros memory on top of the arithmetic.

The table also gives movifront's share of system time and its minor page
faults per call: at large n these are the first touches of np.zeros pages.
--malloc fixes how glibc hands memory back (see MALLOC_MODES); the default,
fresh, is what glibc settles to when a driver repeats a call of one size.

SciPy and Numba are optional: without them their rows are skipped.
"""
import os
import sys

# One core for every library, before NumPy (and its BLAS) is imported.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[_var] = "1"

# How freed memory comes back to np.zeros decides, at large n, whether a
# kernel first-touches new pages or gets recycled ones that calloc clears.
# glibc adapts that to the history of the process, so it is fixed for the
# whole run (the allocator reads these variables at start, hence the re-exec):
#   fresh   every block of 128 KiB or more is new memory from the system,
#           faulted in page by page at its first write (a new process);
#   reuse   freed memory stays in the heap and is cleared by calloc
#           (a long-running process after large frees);
#   system  whatever the environment says.
MALLOC_MODES = {
    "fresh": {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"},
    "reuse": {"MALLOC_MMAP_THRESHOLD_": "33554432", "MALLOC_TRIM_THRESHOLD_": "17179869184",
              "MALLOC_TOP_PAD_": "67108864"},
    "system": {},
}


def _malloc_mode(argv):
    for i, a in enumerate(argv):
        if a == "--malloc" and i + 1 < len(argv):
            return argv[i + 1]
        if a.startswith("--malloc="):
            return a.split("=", 1)[1]
    return "fresh"


if __name__ == "__main__" and os.environ.get("MOVIFRONT_BENCH_MALLOC") is None:
    _mode = _malloc_mode(sys.argv[1:])
    if _mode in MALLOC_MODES:
        os.environ.update(MALLOC_MODES[_mode])
        os.environ["MOVIFRONT_BENCH_MALLOC"] = _mode
        os.execv(sys.executable, [sys.executable] + sys.argv)

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import argparse  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import time  # noqa: E402

try:
    import resource  # noqa: E402
except ImportError:  # not on every platform; the usage columns stay empty
    resource = None

import numpy as np  # noqa: E402

import bench_matprops  # noqa: E402

# movifront imports `matprops` at load; the benchmarks' one serves unless the
# process already has one, and the module global is rebound either way.
sys.modules.setdefault("matprops", bench_matprops)
import movifront  # noqa: E402

movifront.mp = bench_matprops

import bench_cases as bc  # noqa: E402
import bench_peers as P  # noqa: E402

NB = None  # bench_numba, once loaded


def load_numba():
    global NB
    try:
        import bench_numba
    except ImportError:
        return None
    NB = bench_numba
    return bench_numba.warm_up()


# ---------------------------------------------------------------------------
# Observable-call floors: exactly the calls each kernel makes that a caller
# could see, with nothing else.


def calls_thomas(lower, diago, upper, sm):
    n = sm.shape[0]
    np.zeros(n - 1)
    np.zeros(n)
    np.zeros(n)


def calls_functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    float(constants["Czirc"]), float(constants["kpl"])
    n = np.shape(xi)[0]
    for _ in range(6):
        np.zeros(n)


def calls_jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants):
    n = np.shape(xi)[0]
    z = np.zeros
    res = ({}, {}, {k: z(n) for k in P.KEYS6}, {k: z(n) for k in P.KEYS6},
           {k: z(n) for k in P.KEYS6}, {k: z(n) for k in P.KEYS_SM})
    float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    float(constants["Czirc"]), float(constants["kpl"])
    np.zeros(n)
    np.zeros(n)
    return res


def calls_functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr))
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    mp.Kdd(Thj)
    np.zeros(n)
    np.zeros(n)
    for _ in range(ntr):
        np.zeros(n)
        np.zeros(n)
        np.zeros(n)
        np.zeros(n)


def calls_derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr))
    np.zeros((n, ntr))
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    (mp.DTraceDiff(Thj, xh2o) / constants["Dscale"]) * alphaj
    mp.Kdd(Thj)
    mp.DKdd(Thj)
    for _ in range(12):
        np.zeros(n)


# Minimal-call floors: only the calls whose results a caller can see (the
# returned arrays, mapping reads, np.shape, the property module). np.zeros for
# an array nobody else sees need not be called when np.zeros is NumPy's own
# (the per-species systems too, for a solver not called through Python); the
# look-up that tells is left out here: from Python it costs more (about 36 ns)
# than from C, and a floor must not overstate.


def min_thomas(lower, diago, upper, sm):
    np.zeros(sm.shape[0])


def min_functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    float(constants["Czirc"]), float(constants["kpl"])
    n = np.shape(xi)[0]
    for _ in range(4):
        np.zeros(n)


def min_jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants):
    n = np.shape(xi)[0]
    z = np.zeros
    res = ({}, {}, {k: z(n) for k in P.KEYS6}, {k: z(n) for k in P.KEYS6},
           {k: z(n) for k in P.KEYS6}, {k: z(n) for k in P.KEYS_SM})
    float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    float(constants["Czirc"]), float(constants["kpl"])
    return res


def min_functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr))
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    mp.Kdd(Thj)


def min_derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr))
    np.zeros((n, ntr))
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    (mp.DTraceDiff(Thj, xh2o) / constants["Dscale"]) * alphaj
    mp.Kdd(Thj)
    mp.DKdd(Thj)


# Write floors: the same calls, and every array the algorithm must write
# written once (ndarray.fill), so the first touch of np.zeros pages is paid
# as the kernel pays it. The face arrays and A'u need not be written.


def write_thomas(lower, diago, upper, sm):
    n = sm.shape[0]
    np.zeros(n - 1).fill(1.0)
    np.zeros(n).fill(1.0)
    np.zeros(n).fill(1.0)


def write_functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    float(constants["Czirc"]), float(constants["kpl"])
    n = np.shape(xi)[0]
    np.zeros(n)
    np.zeros(n)
    for _ in range(4):
        np.zeros(n).fill(1.0)


def write_jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants):
    res = calls_jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants)
    for d in res[2:]:
        for a in d.values():
            a.fill(1.0)


def write_functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr)).fill(1.0)
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    mp.Kdd(Thj)
    np.zeros(n)
    np.zeros(n)
    for _ in range(ntr):
        np.zeros(n).fill(1.0)
        np.zeros(n).fill(1.0)
        np.zeros(n).fill(1.0)
        np.zeros(n).fill(1.0)


def write_derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants):
    mp = movifront.mp
    xh2o = float(constants["XH2O"])
    n = np.shape(xi)[0]
    ntr = np.shape(ujm)[1]
    np.zeros((n, ntr)).fill(1.0)
    np.zeros((n, ntr)).fill(1.0)
    mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    (mp.DTraceDiff(Thj, xh2o) / constants["Dscale"]) * alphaj
    mp.Kdd(Thj)
    mp.DKdd(Thj)
    np.zeros(n)
    np.zeros(n)
    work = [np.zeros(n) for _ in range(10)]
    del work[8]  # A'u can be folded into sm2
    for _ in range(ntr):
        for a in work:
            a.fill(1.0)


# Bytes a kernel must move at least: its inputs read once, its results written
# once (work arrays that an implementation could keep in cache not counted).
TRAFFIC = {
    # lower, diago, upper, sm read; cp, dp, x written; cp, dp read back.
    "thomas_vecteurs": lambda n, ntr: 8 * 9 * n,
    "functionF": lambda n, ntr: 8 * (2 + 4) * n,        # xi, ujm; 4 results
    "jacobianF": lambda n, ntr: 8 * (2 + 25) * n,       # xi, ujm; 25 results
    "functionFTr": lambda n, ntr: 8 * (n + 2 * n * ntr),  # xi, ujm; result
    "derivativeFTr": lambda n, ntr: 8 * (n + 4 * n * ntr),  # xi, ujm, vjm; 2 results
}

_bw_cache = {}


def copy_bandwidth(nbytes):
    """Bytes per second (read + written) of np.copyto moving `nbytes` in total."""
    m = max(int(nbytes) // 16, 4096)  # doubles per array; src and dst each half
    key = 1 << (m - 1).bit_length()
    if key not in _bw_cache:
        src = np.ones(key)
        dst = np.ones(key)  # touched, so no first-touch faults are timed
        reps = max(1, int(2e7 // key))
        ts = []
        for _ in range(7):
            t0 = time.perf_counter()
            for _ in range(reps):
                np.copyto(dst, src)
            ts.append((time.perf_counter() - t0) / reps)
        _bw_cache[key] = 16 * key / float(np.median(ts))
    return _bw_cache[key]


# ---------------------------------------------------------------------------
# Candidates of each kernel. Each entry: (name, callable or None, needs).


def kernel_table():
    have_nb = NB is not None
    S = P.HAVE_SCIPY
    return {
        "thomas_vecteurs": dict(
            args=lambda n, ntr: bc.thomas_args(n),
            movifront=movifront.thomas_vecteurs,
            peers=[("dgtsv", P.thomas_dgtsv if S else None),
                   ("solve_banded", P.thomas_solve_banded if S else None),
                   ("numba", NB.thomas_vecteurs if have_nb else None)],
            calls=calls_thomas,
            write=write_thomas,
            minimal=min_thomas,
            chain=have_nb,
        ),
        "functionF": dict(
            args=lambda n, ntr: bc.main_args(n),
            movifront=movifront.functionF,
            peers=[("numpy", P.functionF_numpy),
                   ("numba", NB.functionF if have_nb else None)],
            calls=calls_functionF,
            write=write_functionF,
            minimal=min_functionF,
        ),
        "jacobianF": dict(
            args=lambda n, ntr: bc.jacobian_args(n),
            movifront=movifront.jacobianF,
            peers=[("numpy", P.jacobianF_numpy),
                   ("numba", NB.jacobianF if have_nb else None)],
            calls=calls_jacobianF,
            write=write_jacobianF,
            minimal=min_jacobianF,
        ),
        "functionFTr": dict(
            args=bc.ftr_args,
            movifront=movifront.functionFTr,
            peers=[("np+dgtsv", P.functionFTr_gtsv if S else None),
                   ("np+banded", P.functionFTr_banded if S else None),
                   ("np+dgtsv-stacked", P.functionFTr_gtsv_stacked if S else None),
                   ("numba", NB.functionFTr if have_nb else None)],
            calls=calls_functionFTr,
            write=write_functionFTr,
            minimal=min_functionFTr,
            trace=True,
        ),
        "derivativeFTr": dict(
            args=bc.dftr_args,
            movifront=movifront.derivativeFTr,
            peers=[("np+dgtsv", P.derivativeFTr_gtsv if S else None),
                   ("np+banded", P.derivativeFTr_banded if S else None),
                   ("np+lapack-stacked", P.derivativeFTr_lapack_stacked if S else None),
                   ("numba", NB.derivativeFTr if have_nb else None)],
            calls=calls_derivativeFTr,
            write=write_derivativeFTr,
            minimal=min_derivativeFTr,
            trace=True,
        ),
    }


# ---------------------------------------------------------------------------
# Checking the peers against movifront


def _flatten(res, prefix=""):
    """Leaves of a result (tuples, dicts, arrays, views, floats) as (path, array)."""
    if isinstance(res, dict):
        out = []  # the paths carry the keys, so their order is compared too
        for k, v in res.items():
            out += _flatten(v, f"{prefix}{k}/")
        return out
    if isinstance(res, tuple):
        out = []
        for i, v in enumerate(res):
            out += _flatten(v, f"{prefix}{i}/")
        return out
    return [(prefix.rstrip("/"), np.asarray(res, dtype=np.float64))]


def compare(ref, got, rtol):
    """(ok, exact, worst relative deviation) of `got` against `ref`."""
    a, b = _flatten(ref), _flatten(got)
    if [p for p, _ in a] != [p for p, _ in b]:
        return False, False, float("inf")
    exact, worst = True, 0.0
    for (_, x), (_, y) in zip(a, b):
        if x.shape != y.shape:
            return False, False, float("inf")
        if x.size == 0:
            continue
        if not np.array_equal(x, y):
            exact = False
            scale = float(np.max(np.abs(x)))
            dev = float(np.max(np.abs(x - y))) / (scale if scale > 0 else 1.0)
            worst = max(worst, dev)
    return worst <= rtol, exact, worst


# Peers that run the kernel's own algorithm agree to rounding noise of their
# different association; LAPACK pivots and eliminates in its own order.
RTOL = {"numba": 1e-13, "numpy": 1e-13}
RTOL_LAPACK = 1e-10


# Check-only peers: the NumPy assembly solved by the kernels' own elimination,
# which must agree with movifront to the last bit.
EXACT_PEERS = {"functionFTr": ("np+thomas", P.functionFTr_thomas),
               "derivativeFTr": ("np+thomas", P.derivativeFTr_thomas)}


def check(kernels, sizes=((3, 1), (12, 3), (101, 4)), out=print):
    """Every peer against movifront on small cases; returns {kernel: {peer: ok}}."""
    status = {}
    problems = P.self_check()
    for p in problems:
        out(f"  peer self-check FAILED: {p}")
    for kname, spec in kernels.items():
        status[kname] = {}
        extra = [EXACT_PEERS[kname]] if kname in EXACT_PEERS else []
        for pname, fn in spec["peers"] + extra:
            if fn is None:
                continue
            ok_all, exact_all, worst = True, True, 0.0
            for n, ntr in sizes:
                bench_matprops.configure(ntr)
                args = spec["args"](n, ntr)
                try:
                    ref = spec["movifront"](*args)
                except NotImplementedError:
                    ref = None
                if ref is None:
                    ok_all = None
                    break
                got = fn(*args)
                ok, exact, dev = compare(ref, got, 0.0 if pname == "np+thomas" else RTOL.get(pname, RTOL_LAPACK))
                ok_all &= ok
                exact_all &= exact
                worst = max(worst, dev)
            status[kname][pname] = ok_all
            if ok_all is None:
                out(f"  {kname:15s} {pname:18s} movifront kernel not built")
            else:
                what = "bit-identical" if exact_all else f"max rel. deviation {worst:.1e}"
                out(f"  {kname:15s} {pname:18s} {'ok' if ok_all else 'FAILED'} ({what})")
    if problems:
        for kname in status:
            for pname in status[kname]:
                status[kname][pname] = status[kname][pname] and not any(
                    p.startswith(kname) for p in problems)
    return status


# ---------------------------------------------------------------------------
# Timing


def _batch(fn, args, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn(*args)
    return (time.perf_counter() - t0) / reps


def _quartiles(xs):
    q1, q2, q3 = np.percentile(xs, [25, 50, 75])
    return float(q1), float(q2), float(q3)


def time_case(cands, args, rounds, batch_s, budget_s):
    """Per-call times of the candidates, interleaved in rounds.

    Returns ({name: [seconds per call, per round]}, {name: calls per batch},
    {name: (user s, system s, minor page faults) per call}).
    """
    reps = {}
    est = 0.0
    for name, fn in cands:
        fn(*args)  # warm: first-call costs are not part of a driver's loop
        t1 = _batch(fn, args, 1)
        if t1 < batch_s / 4:
            t1 = _batch(fn, args, max(1, int(batch_s / 4 / max(t1, 1e-9))))
        reps[name] = max(1, int(batch_s / max(t1, 1e-9)))
        est += reps[name] * t1
    rounds = max(3, min(rounds, int(budget_s / max(est, 1e-9))))
    times = {name: [] for name, _ in cands}
    usage = {name: [0.0, 0.0, 0] for name, _ in cands}
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in cands:
                r0 = resource.getrusage(resource.RUSAGE_SELF) if resource else None
                times[name].append(_batch(fn, args, reps[name]))
                if resource:
                    r1 = resource.getrusage(resource.RUSAGE_SELF)
                    u = usage[name]
                    u[0] += r1.ru_utime - r0.ru_utime
                    u[1] += r1.ru_stime - r0.ru_stime
                    u[2] += r1.ru_minflt - r0.ru_minflt
    finally:
        gc.enable()
    per_call = {name: tuple(x / (rounds * reps[name]) for x in usage[name]) for name in usage}
    return times, reps, per_call


def run_case(kname, spec, n, ntr, opts, ok_peers):
    bench_matprops.configure(ntr)
    args = spec["args"](n, ntr)
    cands = []
    try:
        spec["movifront"](*args)
        cands.append(("movifront", spec["movifront"]))
    except NotImplementedError:
        pass
    for pname, fn in spec["peers"]:
        if fn is not None and ok_peers.get(pname, True) is not False:
            cands.append((pname, fn))
    cands.append(("calls", spec["calls"]))
    cands.append(("calls-min", spec["minimal"]))
    if n >= 1000:
        cands.append(("write", spec["write"]))
    if spec.get("chain"):
        lower, diago, upper, sm = args
        cp, dp, x = np.zeros(n), np.zeros(n), np.zeros(n)
        cands.append(("chain", lambda *a: NB.chain_pivots(lower, diago, upper)))
        cands.append(("chain+", lambda *a: NB.chain_full(lower, diago, upper, sm, cp, dp, x)))
    times, reps, usage = time_case(cands, args, opts.rounds, opts.batch, opts.budget)
    case = {"kernel": kname, "n": n, "ntr": ntr if spec.get("trace") else None,
            "times": {}, "ratios": {}}
    for name, ts in times.items():
        q1, med, q3 = _quartiles(ts)
        user, system, faults = usage[name]
        case["times"][name] = {"median": med, "q1": q1, "q3": q3, "reps": reps[name],
                               "rounds": len(ts), "user": user, "sys": system,
                               "minor_faults": faults}
    if n >= 1000:
        nbytes = TRAFFIC[kname](n, ntr)
        bw = copy_bandwidth(nbytes)
        tt = case["times"]["calls"]["median"] + nbytes / bw
        case["times"]["traffic"] = {"median": tt, "bytes": nbytes, "bandwidth": bw}
    if opts.native_exe and n >= 3:
        nat = run_native(opts.native_exe, kname, n, ntr, 0.2 if opts.quick else 1.0)
        if nat:
            case["times"]["kernel-only"] = {"median": nat["median"], "q1": nat["q1"], "q3": nat["q3"]}
    if "movifront" in times:
        mf = np.array(times["movifront"])
        for name in times:
            if name == "movifront":
                continue
            q1, med, q3 = _quartiles(mf / np.array(times[name]))
            case["ratios"][name] = {"median": med, "q1": q1, "q3": q3}
        for name in ("traffic", "kernel-only"):
            if name in case["times"]:
                q1, med, q3 = _quartiles(mf / case["times"][name]["median"])
                case["ratios"][name] = {"median": med, "q1": q1, "q3": q3}
    return case


# ---------------------------------------------------------------------------
# Kernel-only times (run.py --native): kernels_only.cpp over the src/ kernels,
# built here with the project's floating-point flags, one process per case.

SRC = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src")


def build_native(out=print):
    """Path of a freshly built kernels_only, or None (no compiler or no src/)."""
    import glob
    import shutil
    import subprocess
    import tempfile

    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    sources = [f for d in ("solver", "mainsystem", "trace")
               for f in sorted(glob.glob(os.path.join(SRC, d, "*.cpp")))]
    if not cxx or not sources:
        out("  --native: no C++ compiler or no src/ beside benchmarks/; kernel-only rows skipped")
        return None
    exe = os.path.join(tempfile.mkdtemp(prefix="movifront-bench-"), "kernels_only")
    cmd = [cxx, "-O3", "-std=c++17", "-ffp-contract=off", "-fno-fast-math", "-DNDEBUG", "-I" + SRC,
           "-o", exe, os.path.join(HERE, "kernels_only.cpp")] + sources
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        out("  --native: build failed; kernel-only rows skipped\n" + proc.stderr[-2000:])
        return None
    return exe


def run_native(exe, kname, n, ntr, seconds):
    import subprocess

    proc = subprocess.run([exe, kname, str(n), str(max(ntr, 1)), str(seconds)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    return json.loads(proc.stdout)


# ---------------------------------------------------------------------------
# Targets: (kernel, sizes, species counts or None, candidate, limit)

SMALL = (8, 100)
LARGE = (1000, 100_000, 1_000_000)
TARGETS = [
    ("thomas_vecteurs", (8,), None, "dgtsv", 0.3),
    ("thomas_vecteurs", SMALL, None, "numba", 0.8),
    ("thomas_vecteurs", LARGE, None, "dgtsv", 0.65),
    ("thomas_vecteurs", LARGE, None, "numba", 0.9),
    ("thomas_vecteurs", LARGE, None, "chain", 1.1),
    ("functionF", SMALL, None, "numpy", 0.05),
    ("functionF", SMALL, None, "numba", 0.8),
    ("functionF", LARGE, None, "numpy", 0.3),
    ("functionF", LARGE, None, "numba", 0.8),
    ("jacobianF", SMALL, None, "calls", 1.25),
    ("jacobianF", LARGE, None, "traffic", 1.3),
    ("jacobianF", LARGE, None, "numba", 0.8),
    ("functionFTr", (100,), (10,), "numba", 0.8),
    ("functionFTr", (8,), (30,), "numba", 1.0),
    ("functionFTr", LARGE, None, "numba", 0.9),
    ("functionFTr", LARGE, None, "np+dgtsv-stacked", 0.4),
    ("derivativeFTr", (100,), (10,), "numba", 0.75),
    ("derivativeFTr", (8,), (30,), "numba", 1.0),
    ("derivativeFTr", LARGE, None, "numba", 0.85),
    ("derivativeFTr", LARGE, None, "np+lapack-stacked", 0.4),
]


def evaluate_targets(cases):
    out = []
    for kname, ns, ntrs, cand, limit in TARGETS:
        for c in cases:
            if c["kernel"] != kname or c["n"] not in ns:
                continue
            if ntrs is not None and c["ntr"] not in ntrs:
                continue
            r = c["ratios"].get(cand)
            # The calls whose results a caller sees, against the same
            # candidate: no implementation gets below this ratio.
            t = c["times"]
            floor = None
            if cand in t and cand not in ("calls", "calls-min", "write", "traffic", "chain", "chain+", "kernel-only"):
                floor = t["calls-min"]["median"] / t[cand]["median"]
            out.append({"kernel": kname, "n": c["n"], "ntr": c["ntr"], "vs": cand, "limit": limit,
                        "ratio": None if r is None else r["median"],
                        "met": None if r is None else bool(r["median"] <= limit),
                        "floor_ratio": floor})
    return out


# ---------------------------------------------------------------------------
# Output


def _fmt_t(t):
    for unit, f in (("s", 1.0), ("ms", 1e3), ("us", 1e6), ("ns", 1e9)):
        if t * f >= 1.0 or unit == "ns":
            return f"{t * f:7.3g} {unit}"


def print_table(cases, kernels, out=print):
    for kname, spec in kernels.items():
        rows = [c for c in cases if c["kernel"] == kname]
        if not rows:
            continue
        names = []
        for c in rows:
            for nm in c["ratios"]:
                if nm not in names:
                    names.append(nm)
        out("")
        out(f"{kname}: movifront time per call (its system-time share and minor page faults per call),")
        out("  and ratios movifront / candidate (median [q1-q3] of the per-round ratios)")
        head = (f"{'n':>8} {'ntr':>4} {'movifront':>16} {'sys':>4} {'faults':>7}"
                + "".join(f" {nm:>20}" for nm in names))
        out(head)
        for c in rows:
            mf = c["times"].get("movifront")
            line = f"{c['n']:>8} {'' if c['ntr'] is None else c['ntr']:>4} "
            if mf:
                spread = 100 * (mf["q3"] - mf["q1"]) / mf["median"]
                line += f"{_fmt_t(mf['median'])} ±{spread:3.0f}%"
                busy = mf["user"] + mf["sys"]
                line += f" {100 * mf['sys'] / busy if busy > 0 else 0:3.0f}% {mf['minor_faults']:7.0f}"
            else:
                line += f"{'not built':>16} {'':>4} {'':>7}"
            for nm in names:
                r = c["ratios"].get(nm)
                line += f" {'-':>20}" if r is None else f" {r['median']:7.3f} [{r['q1']:.2f}-{r['q3']:.2f}]".rjust(21)
            out(line)


def print_targets(results, out=print):
    out("")
    out("Targets (movifront / candidate <= limit); 'floor' is the minimal-call floor / candidate,")
    out("the smallest ratio any implementation can reach:")
    for t in results:
        where = f"n={t['n']}" + ("" if t["ntr"] is None else f" ntr={t['ntr']}")
        if t["ratio"] is None:
            verdict, ratio = "n/a", "-"
        else:
            verdict, ratio = ("met" if t["met"] else "NOT MET"), f"{t['ratio']:.3f}"
        fl = t["floor_ratio"]
        floor = "" if fl is None else f"floor {fl:6.3f}" + ("  (limit below the floor)" if fl > t["limit"] else "")
        out(f"  {t['kernel']:15s} {where:16s} vs {t['vs']:18s} <= {t['limit']:<5} {ratio:>7}  {verdict:8s} {floor}")


# ---------------------------------------------------------------------------


def plan(quick):
    """(kernel, n, ntr) cases to time."""
    if quick:
        sizes = (8, 100, 1000, 100_000)
        ntrs = {8: (1, 10, 30), 100: (1, 10, 30), 1000: (1, 10, 30), 100_000: (1,)}
    else:
        sizes = (8, 100, 1000, 100_000, 1_000_000)
        ntrs = {8: (1, 10, 30), 100: (1, 10, 30), 1000: (1, 10, 30), 100_000: (1, 10, 30),
                1_000_000: (1,)}
    out = []
    for kname in ("thomas_vecteurs", "functionF", "jacobianF", "functionFTr", "derivativeFTr"):
        for n in sizes:
            if kname in ("functionFTr", "derivativeFTr"):
                out += [(kname, n, ntr) for ntr in ntrs[n]]
            else:
                out.append((kname, n, 1))
    return out


def idlest_cpu(allowed, interval=0.3):
    """The allowed CPU that was idle the longest over `interval` (the machine
    may be shared); the last allowed one when /proc/stat cannot tell."""
    def idle_times():
        out = {}
        try:
            with open("/proc/stat") as fh:
                for line in fh:
                    f = line.split()
                    if f[0].startswith("cpu") and f[0] != "cpu":
                        out[int(f[0][3:])] = int(f[4]) + int(f[5])  # idle + iowait
        except (OSError, ValueError, IndexError):
            pass
        return out
    a = idle_times()
    time.sleep(interval)
    b = idle_times()
    scored = [(b[c] - a[c], c) for c in allowed if c in a and c in b]
    return max(scored)[1] if scored else allowed[-1]


def spin(kname, n, ntr, seconds):
    """Call one movifront kernel in a loop for `seconds` (to attach a profiler)."""
    kernels = kernel_table()
    spec = kernels[kname]
    bench_matprops.configure(ntr)
    args = spec["args"](n, ntr)
    fn = spec["movifront"]
    calls, t_end = 0, time.perf_counter() + seconds
    while time.perf_counter() < t_end:
        for _ in range(100):
            fn(*args)
        calls += 100
    print(f"{kname} n={n} ntr={ntr}: {calls} calls, {seconds / calls * 1e6:.3f} us per call")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes and rounds (under a minute)")
    ap.add_argument("--json", metavar="FILE", help="write every figure as JSON")
    ap.add_argument("--check", action="store_true", help="only verify the peers against movifront")
    ap.add_argument("--no-numba", action="store_true", help="skip the Numba peers")
    ap.add_argument("--kernels", nargs="+", help="only these kernels")
    ap.add_argument("--sizes", nargs="+", type=int, help="only these n")
    ap.add_argument("--ntr", nargs="+", type=int, help="only these species counts")
    ap.add_argument("--rounds", type=int, help="rounds per case (default 5 quick, 11 full)")
    ap.add_argument("--batch", type=float, help="seconds per batch of calls (default 2e-3 quick, 1e-2)")
    ap.add_argument("--native", action="store_true",
                    help="also build kernels_only.cpp and time the kernels without Python")
    ap.add_argument("--malloc", choices=sorted(MALLOC_MODES), default="fresh",
                    help="how freed memory comes back to np.zeros (default fresh)")
    ap.add_argument("--cpu", type=int, help="pin to this CPU (default: the idlest one allowed)")
    ap.add_argument("--spin", nargs=4, metavar=("KERNEL", "N", "NTR", "SECONDS"),
                    help="call one movifront kernel in a loop, for a profiler")
    opts = ap.parse_args(argv)
    opts.rounds = opts.rounds or (5 if opts.quick else 11)
    opts.batch = opts.batch or (2e-3 if opts.quick else 1e-2)
    opts.budget = 1.0 if opts.quick else 8.0  # seconds of timing per case, at most

    if hasattr(os, "sched_setaffinity"):
        cpu = opts.cpu if opts.cpu is not None else idlest_cpu(sorted(os.sched_getaffinity(0)))
        os.sched_setaffinity(0, {cpu})

    t_start = time.perf_counter()
    nb_version = None if opts.no_numba else load_numba()
    if opts.spin:
        k, n, ntr, s = opts.spin
        spin(k, int(n), int(ntr), float(s))
        return 0
    kernels = kernel_table()
    if opts.kernels:
        kernels = {k: v for k, v in kernels.items() if k in opts.kernels}

    print(f"movifront from {getattr(movifront, '__file__', '?')}")
    print(f"malloc mode {os.environ.get('MOVIFRONT_BENCH_MALLOC', 'system')}; "
          f"pinned to CPU {sorted(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else '?'}")
    print(f"numpy {np.__version__}, scipy {'yes' if P.HAVE_SCIPY else 'absent (its rows skipped)'}, "
          f"numba {nb_version or 'absent (its rows skipped)'}, python {platform.python_version()}")
    print("Checking the peers against movifront:")
    status = check(kernels)
    failed = any(ok is False for st in status.values() for ok in st.values())
    if opts.check:
        return 1 if failed else 0

    opts.native_exe = build_native() if opts.native else None
    cases = []
    for kname, n, ntr in plan(opts.quick):
        if kname not in kernels or (opts.sizes and n not in opts.sizes):
            continue
        if opts.ntr and kernels[kname].get("trace") and ntr not in opts.ntr:
            continue
        cases.append(run_case(kname, kernels[kname], n, ntr, opts, status.get(kname, {})))
    print_table(cases, kernels)
    targets = evaluate_targets(cases)
    print_targets(targets)
    bw_large = copy_bandwidth(1 << 28)
    print(f"\nnp.copyto bandwidth (256 MiB moved): {bw_large / 1e9:.2f} GB/s; "
          f"total {time.perf_counter() - t_start:.1f} s")

    if opts.json:
        doc = {
            "meta": {"python": platform.python_version(), "numpy": np.__version__,
                     "scipy": P.HAVE_SCIPY, "numba": nb_version, "machine": platform.machine(),
                     "processor": platform.processor(), "quick": opts.quick,
                     "malloc": os.environ.get("MOVIFRONT_BENCH_MALLOC", "system"),
                     "rounds": opts.rounds, "batch_s": opts.batch,
                     "copy_bandwidth_large": bw_large,
                     "copy_bandwidth": {str(k): v for k, v in _bw_cache.items()}},
            "check": status,
            "cases": cases,
            "targets": targets,
        }
        d = os.path.dirname(os.path.abspath(opts.json))
        os.makedirs(d, exist_ok=True)
        with open(opts.json, "w") as fh:
            json.dump(doc, fh, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
