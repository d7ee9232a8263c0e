#!/usr/bin/env python3
"""Whole-run timings of the model's engines, interleaved, with the kernels-only floor.

    python benchmarks/model/run_model_bench.py [--quick] [--json out.json] [--rounds N]

Candidates, each stepping the same Model of the config (built once
per case; building it is timed apart):
  native         movifront_model's C++ engine (engine = "native")
  python         the Python engine over movifront's kernels (engine = "python")
  python+numba   the Python engine over the Numba peers of the kernels (bench_numba)
  python+numpy   the Python engine over the NumPy/SciPy peers (bench_peers: LAPACK solves)
  solve_ivp      SciPy's BDF on the method of lines of the same finite volumes (ivp_peer.py),
                 in the case without sensitivities, at equal accuracy: the fastest
                 rtol whose error in the final front radius and rims, against
                 solve_ivp at rtol 1e-9 on the same grid (--quick: 1e-8, fewer
                 rtols tried), is at most the native run's
  numba loop     a whole-step loop of the same equations in Numba (numba_step.py, from
                 docs/model.md), compiled by the warm-up run, checked against the native
                 engine's records (LOOP_AGREEMENT, same Newton counts) before timing
The Python engine reaches every kernel through its module global `movifront`;
a peer run puts an object with the peers' five functions there for its run.
The peers read their property functions from the run's property set.

Cases: the default config (201 nodes, 3000 steps, 6 species, one
sensitivity parameter), the same without sensitivity, and at 1001 nodes
(with solver.tol 1e-11, see CASES), and with four parameters. --quick runs 300 steps
(and leaves out the case with four parameters unless --cases names it).
Rounds alternate the candidates (A B C D A B C D ...) so the machine's noise
falls on all of them alike; ratios are native / candidate per round, and the
table gives their median and quartiles.

The floor (the goal's) is the chain-plus-assembly floor of step_floor.py:
the tridiagonal recurrences and the assembly one step needs, compiled by
Numba, at the run's Newton evaluations per step (without Numba: none).
Beside it, the kernels' arithmetic alone: the kernel calls the native
engine makes per step (counted from the run's Newton iterations), each timed
without Python by kernels_only.cpp (built here like kernels/run.py --native does),
summed per step. The cost split per step gives the floor, the property
tables (the Python property calls before stepping) and the rest (the engine's
own work: bordered solves' products, copies, records).

--health adds native+checks and python+checks: the same engines with the
run's health checks after every step (runner.hooks.RunHooks, as a run makes
them); native+checks / native - 1 per round is the checks' share of a
native run (goal on the default case: CHECKS_GOAL).

Numba and SciPy are optional: without them their rows are skipped.
"""
import argparse
import copy
import json
import os
import platform
import statistics
import sys
import time
import types

# The kernel benchmarks (benchmarks/kernels/): the runner, the peers, the floor's build.
KERNELS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kernels")
if KERNELS not in sys.path:
    sys.path.insert(0, KERNELS)

import run as kernel_bench  # noqa: E402  (pins threads, imports movifront and the peers)

import numpy as np  # noqa: E402

import bench_peers  # noqa: E402

try:  # solve_ivp on the method of lines (SciPy)
    import ivp_peer  # noqa: E402
except ImportError:
    ivp_peer = None
try:  # the chain-plus-assembly floor and the whole-step loop, compiled by Numba
    import numba_step  # noqa: E402
    import step_floor  # noqa: E402
except ImportError:
    numba_step = step_floor = None
from movifront_model import load_config, problem, properties  # noqa: E402
from movifront_model.engine import native as native_engine  # noqa: E402
from movifront_model.engine import python as python_engine  # noqa: E402
from movifront_model.runner.hooks import RunHooks  # noqa: E402

CASES = [
    ("default", {}),
    ("no-sensitivity", {"sensitivity.parameters": []}),
    # At 1001 nodes the default relative tolerance 1e-12 is below what the
    # Newton updates reach in some steps (they stall at a few 1e-12); 1e-11
    # converges in every step.
    ("n=1001", {"grid.n": 1001, "solver.tol": 1e-11}),
    ("4 parameters", {"sensitivity.parameters": ["path.offset", "main.D0", "main.Cref", "geometry.cell_loss"]}),
]
# Cases a --quick run leaves out unless --cases names them (it stays under a minute).
NOT_QUICK = ("4 parameters",)
# Goals: native / candidate at most this, per case and candidate.
GOALS = {("default", "python"): 0.25, ("default", "python+numba"): 0.2,
         ("n=1001", "python"): 0.5, ("n=1001", "python+numba"): 0.5,
         ("default", "numba loop"): 0.5, ("n=1001", "numba loop"): 0.6, ("4 parameters", "numba loop"): 0.6}
FLOOR_GOAL = 1.5
# The health checks (native+checks over native, less 1) on the default case.
CHECKS_GOAL = 0.05


def peer_kernels(kind, pset):
    """The five kernels of a peer family as one object, with the run's property set."""
    if kind == "numba":
        nb = kernel_bench.NB
        if nb is None:
            return None
        nb.mp = pset.module
        bench_peers.mp = pset.module
        return types.SimpleNamespace(functionF=nb.functionF, jacobianF=nb.jacobianF,
                                     functionFTr=nb.functionFTr, derivativeFTr=nb.derivativeFTr,
                                     thomas_vecteurs=nb.thomas_vecteurs)
    if not bench_peers.HAVE_SCIPY:
        return None
    bench_peers.mp = pset.module
    return types.SimpleNamespace(functionF=bench_peers.functionF_numpy, jacobianF=bench_peers.jacobianF_numpy,
                                 functionFTr=bench_peers.functionFTr_gtsv,
                                 derivativeFTr=bench_peers.derivativeFTr_gtsv,
                                 thomas_vecteurs=bench_peers.thomas_dgtsv)


def python_over(kernels):
    """engine.run_model with `kernels` standing in for movifront during the run."""
    def run(model):
        saved = python_engine.movifront
        python_engine.movifront = kernels
        try:
            return python_engine.run_model(model)
        finally:
            python_engine.movifront = saved
    return run


def with_checks(run_model, cfg):
    """run_model with the run's health checks after every step (runner.hooks.RunHooks, no folder)."""
    return lambda model: run_model(model, hooks=RunHooks(model, cfg))


def numba_loop(model):
    """The whole-step Numba loop (numba_step) on the model, its property tables made as the native engine's are."""
    return numba_step.run(model)


def candidates(pset, cfg=None, health=False, model=None, loop=True):
    out = {"native": native_engine.run_model, "python": python_engine.run_model}
    if loop and numba_step is not None and model is not None and numba_step.supported(model) is None:
        out["numba loop"] = numba_loop
    if health:
        out["native+checks"] = with_checks(native_engine.run_model, cfg)
        out["python+checks"] = with_checks(python_engine.run_model, cfg)
    for kind in ("numba", "numpy"):
        k = peer_kernels(kind, pset)
        if k is not None:
            out["python+" + kind] = python_over(k)
    return out


# The records the whole-step loop is checked on, against the native engine's:
# within LOOP_AGREEMENT, or within LOOP_SPREAD times what a one-ulp change
# of the grid moves the native engine's own records (on fine grids the
# tangents are that sensitive to rounding), with the same Newton counts.
LOOP_RECORDS = ("Xs", "V", "rim", "dXs", "dV", "drim")
LOOP_AGREEMENT = 1e-9
LOOP_SPREAD = 10.0


def record_distance(a, b):
    """The largest difference of records a from records b (a Records or a
    dict of arrays), relative to each record's largest value, over every
    time, species and parameter."""
    get = lambda r, name: np.asarray(r[name]) if isinstance(r, dict) else getattr(r, name)  # noqa: E731
    worst = 0.0
    for name in LOOP_RECORDS:
        x, y = get(a, name), get(b, name)
        if y is None or y.size == 0:
            continue
        ok = np.isfinite(y)
        big = np.max(np.abs(y[ok])) if ok.any() else 0.0
        if big > 0.0:
            worst = max(worst, float(np.max(np.abs(x[ok] - y[ok])) / big))
    return worst


def rounding_spread(model):
    """record_distance of the native engine's records on the model with its
    interior grid points moved by one ulp from those on the model."""
    other = copy.copy(model)
    other._tables = {}
    other.xi = np.array(model.xi)
    other.xi[1:-1] = np.nextafter(other.xi[1:-1], 2.0)
    return record_distance(native_engine.run_model(other), native_engine.run_model(model))


def loop_agreement(loop, raw):
    """record_distance of the loop's records from the native engine's, and
    whether the Newton counts are the same."""
    return record_distance(loop, raw), bool(np.array_equal(loop["iterations"], raw.iterations))


def check(raws, ref="python", spread=0.0):
    """Every candidate's fronts agree with the Python engine's (peers: to
    rounding); the whole-step loop's records with the native engine's (to
    LOOP_AGREEMENT, or LOOP_SPREAD times spread, the native engine's own
    rounding_spread), with the same Newton counts."""
    base = raws[ref]
    status = {}
    for name, raw in raws.items():
        if isinstance(raw, dict):
            worst, same = loop_agreement(raw, raws["native"])
            ok = worst <= max(LOOP_AGREEMENT, LOOP_SPREAD * spread) and same
            status[name] = ("%s to %.0e (one ulp of the grid moves native %.0e)%s"
                            % ("agrees" if ok else "DIFFERS", worst, spread,
                               ", same Newton counts" if same else ", other Newton counts"))
            continue
        same = np.array_equal(raw.Xs, base.Xs) and np.array_equal(raw.iterations, base.iterations)
        close = np.allclose(raw.Xs, base.Xs, rtol=1e-9, atol=0.0)
        status[name] = "bit-identical" if same else ("agrees to 1e-9" if close else "DIFFERS")
    return status


def floor_per_step(exe, raw, n, ntr, P, seconds):
    """Kernel-only time per step of the calls the native engine makes, from kernels_only."""
    steps = raw.steps_done
    it = raw.iterations[1:steps + 1].astype(float)
    evals = it + 1.0  # functionF per evaluation; the last one also takes the full Jacobian with P
    calls = {
        "functionF": float(np.mean(evals)),
        "jacobianF_u1": float(np.mean(evals - (1.0 if P else 0.0))),
        "jacobianF": 1.0 if P else 0.0,
        # z with each update's solve, and with the first tangent's; z alone at
        # the last evaluation without parameters; one solve per further parameter
        "thomas_two": float(np.mean(it)) + (1.0 if P else 0.0),
        "thomas_vecteurs": (0.0 if P else 1.0) + max(P - 1, 0),
        "functionFTr": 0.0 if (P or not ntr) else 1.0,
        "derivativeFTr": float(P) if ntr else 0.0,
    }
    times = {}
    for kname, count in calls.items():
        if count:
            r = kernel_bench.run_native(exe, kname, n, ntr, seconds)
            times[kname] = None if r is None else r["median"]
    if any(v is None for v in times.values()):
        return None, calls, times
    return sum(calls[k] * times[k] for k in times), calls, times


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 2:
        return {"median": xs[0], "q1": xs[0], "q3": xs[0]}
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return {"median": statistics.median(xs), "q1": q[0], "q3": q[2]}


def run_case(name, overrides, opts, exe, pset):
    if opts.steps:
        overrides = {**overrides, "time.steps": opts.steps}
    cfg = load_config(None, overrides)
    t0 = time.perf_counter()
    model = problem.build(cfg, pset)
    build_s = time.perf_counter() - t0
    n, P, steps = cfg["grid.n"], len(model.parameters), model.steps
    ntr = 0 if model.trace0 is None else model.trace0.shape[1]
    cands = candidates(pset, cfg, opts.health, model, loop=not opts.no_numba)
    # The Model keeps the property tables it made (the native engine's and the
    # health checks'); a run of a fresh model makes them, so every timed run
    # starts without them, as a run from a config does.
    raws = {}
    for k, fn in cands.items():  # warm-up run, and the check
        model._tables.clear()
        raws[k] = fn(model)
    status = check(raws, spread=rounding_spread(model) if "numba loop" in raws else 0.0)
    if ivp_peer is not None and not opts.no_ivp and not model.parameters and ntr:
        # solve_ivp carries no sensitivities: timed in the case without them,
        # at the tolerance that matches the native run's time error.
        rtol, err, native_err = ivp_peer.equal_accuracy(model, cfg, (raws["native"].Xs[-1], raws["native"].rim[-1]),
                                                        quick=opts.quick)
        if rtol is not None:
            cands["solve_ivp"] = lambda m, rtol=rtol: ivp_peer.solve(m, cfg, rtol)
            status["solve_ivp"] = "BDF rtol %g: error %.1e, native's %.1e" % (rtol, err, native_err)
        else:
            print("  solve_ivp: no rtol of %s reaches the native run's error %.1e" % (ivp_peer.LADDER, native_err))
    rounds = opts.rounds if not name.startswith("n=") else max(2, opts.rounds // 2)
    times = {k: [] for k in cands}
    for _ in range(rounds):
        for k, fn in cands.items():
            model._tables.clear()
            t = time.perf_counter()
            fn(model)
            times[k].append(time.perf_counter() - t)
    model._tables.clear()
    t = time.perf_counter()
    native_engine.property_tables(model, ntr, P)
    props_s = time.perf_counter() - t
    case = {"case": name, "n": n, "steps": steps, "ntr": ntr, "parameters": list(model.parameters),
            "rounds": rounds, "model_build_s": build_s, "check": status,
            "newton_iterations_mean": float(np.mean(raws["native"].iterations[1:])),
            "times": {k: quartiles(v) for k, v in times.items()},
            "ratios": {k: quartiles([a / b for a, b in zip(times["native"], v)])
                       for k, v in times.items() if k != "native"}}
    if "native+checks" in times:
        # The health checks' share of a native run, per round: checks / bare - 1.
        case["checks_share"] = quartiles([a / b - 1.0 for a, b in zip(times["native+checks"], times["native"])])
    native_step = case["times"]["native"]["median"] / steps
    split = {"native_per_step_s": native_step, "properties_per_step_s": props_s / steps}
    if step_floor is not None and not (opts.no_numba or opts.no_floor):
        # The chain-plus-assembly floor at the run's mean Newton evaluations per step.
        evaluations = case["newton_iterations_mean"] + 1.0
        chain = step_floor.floor_per_step(n, ntr, P, evaluations, steps=100 if opts.quick else 300)
        case["chain_floor"] = {"per_step_s": chain, "evaluations_per_step": evaluations,
                               "native_over_floor": native_step / chain}
    if exe:
        floor, calls, ktimes = floor_per_step(exe, raws["native"], n, ntr, P, 0.3 if opts.quick else 1.0)
        case["floor"] = {"per_step_s": floor, "calls_per_step": calls, "kernel_s": ktimes}
        if floor:
            split["kernels_per_step_s"] = floor
            split["engine_per_step_s"] = native_step - floor - props_s / steps
            case["floor"]["native_over_floor"] = native_step / floor
    case["split"] = split
    return case


def print_case(c):
    print("\n%s: n=%d, %d steps, %d species, parameters %s; %d rounds; model built in %.3f s"
          % (c["case"], c["n"], c["steps"], c["ntr"], c["parameters"] or "none", c["rounds"], c["model_build_s"]))
    print("  %-14s %10s %10s   %-24s %s" % ("candidate", "run s", "per step", "native/candidate [q1 q3]", "check"))
    for k, t in c["times"].items():
        r = c["ratios"].get(k)
        rs = "%.3f [%.3f %.3f]" % (r["median"], r["q1"], r["q3"]) if r else ""
        print("  %-14s %10.4f %8.1f us   %-24s %s" % (k, t["median"], t["median"] / c["steps"] * 1e6, rs,
                                                     c["check"][k]))
    s = c["split"]
    line = "  per step: native %.1f us, properties %.1f us" % (s["native_per_step_s"] * 1e6,
                                                              s["properties_per_step_s"] * 1e6)
    if "kernels_per_step_s" in s:
        line += ", kernels alone %.1f us, engine %.1f us; native / kernels %.2f" % (
            s["kernels_per_step_s"] * 1e6, s["engine_per_step_s"] * 1e6, c["floor"]["native_over_floor"])
    print(line)
    if "chain_floor" in c:
        f = c["chain_floor"]
        print("  chain-plus-assembly floor %.1f us per step (%.2f Newton evaluations); native / floor %.2f"
              % (f["per_step_s"] * 1e6, f["evaluations_per_step"], f["native_over_floor"]))
    if "checks_share" in c:
        q = c["checks_share"]
        print("  health checks on the native engine: %+.1f %% of its run [%+.1f %+.1f] (goal at most %.0f %%)"
              % (100 * q["median"], 100 * q["q1"], 100 * q["q3"], 100 * CHECKS_GOAL))


def targets(cases):
    out = []
    for c in cases:
        for (case, cand), limit in GOALS.items():
            if c["case"] == case and cand in c["ratios"]:
                v = c["ratios"][cand]["median"]
                out.append({"case": case, "against": cand, "ratio": v, "limit": limit, "met": v <= limit})
        if "checks_share" in c and c["case"] == "default":
            v = c["checks_share"]["median"]
            out.append({"case": c["case"], "against": "checks share", "ratio": v, "limit": CHECKS_GOAL,
                        "met": v <= CHECKS_GOAL})
        f = c.get("chain_floor", c.get("floor", {})).get("native_over_floor")
        if f is not None:
            out.append({"case": c["case"], "against": "floor", "ratio": f, "limit": FLOOR_GOAL,
                        "met": f <= FLOOR_GOAL})
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="300 steps per case, 3 rounds")
    ap.add_argument("--json", metavar="FILE", help="write every figure as JSON")
    ap.add_argument("--rounds", type=int, help="rounds per case (default 3 quick, 7 full; half at n=1001)")
    ap.add_argument("--steps", type=int, help="time steps per case (default the config's; 300 quick)")
    ap.add_argument("--cases", nargs="+", choices=[c[0] for c in CASES], help="only these cases")
    ap.add_argument("--no-numba", action="store_true", help="skip the Numba peers")
    ap.add_argument("--no-floor", action="store_true", help="do not build kernels_only for the floor")
    ap.add_argument("--no-ivp", action="store_true", help="skip the solve_ivp peer")
    ap.add_argument("--health", action="store_true",
                    help="also time the native and Python engines with the health checks after every step")
    ap.add_argument("--cpu", type=int, help="pin to this CPU (default: the idlest one allowed)")
    opts = ap.parse_args(argv)
    opts.rounds = opts.rounds or (3 if opts.quick else 7)
    opts.steps = opts.steps or (300 if opts.quick else None)
    if hasattr(os, "sched_setaffinity"):
        cpu = opts.cpu if opts.cpu is not None else kernel_bench.idlest_cpu(sorted(os.sched_getaffinity(0)))
        os.sched_setaffinity(0, {cpu})
    t_start = time.perf_counter()
    nb_version = None if opts.no_numba else kernel_bench.load_numba()
    pset = properties.load(load_config()["properties"])
    exe = None if opts.no_floor else kernel_bench.build_native()
    print("pinned to CPU %s; numpy %s, scipy %s, numba %s"
          % (sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?", np.__version__,
             "yes" if bench_peers.HAVE_SCIPY else "absent", nb_version or "absent"))
    cases = []
    for name, overrides in CASES:
        if opts.cases and name not in opts.cases:
            continue
        if not opts.cases and opts.quick and name in NOT_QUICK:
            continue
        c = run_case(name, overrides, opts, exe, pset)
        print_case(c)
        cases.append(c)
    goals = targets(cases)
    print("\nGoals (native / candidate, or native / floor):")
    for g in goals:
        print("  %-15s vs %-13s %.3f (limit %.2f) %s" % (g["case"], g["against"], g["ratio"], g["limit"],
                                                         "met" if g["met"] else "NOT met"))
    print("total %.1f s" % (time.perf_counter() - t_start))
    if opts.json:
        doc = {"meta": {"python": platform.python_version(), "numpy": np.__version__,
                        "scipy": bench_peers.HAVE_SCIPY, "numba": nb_version, "machine": platform.machine(),
                        "quick": opts.quick, "rounds": opts.rounds},
               "cases": cases, "targets": goals}
        d = os.path.dirname(os.path.abspath(opts.json))
        os.makedirs(d, exist_ok=True)
        with open(opts.json, "w") as fh:
            json.dump(doc, fh, indent=1)
    bad = any(v.startswith("DIFFERS") for c in cases for v in c["check"].values())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
