"""The native engine: the Python engine's run, stepped in C++ (``movifront_model._native``).

The C++ engine makes the same phases as engine/python.py (newton_step, main_tangent,
trace_step, advance, the loop) over the same kernels, each array operation
entry by entry in the same order, so both engines give the same doubles and
the same Newton iteration counts. What stays in Python is the property
module: TraceDiff (and, with sensitivity parameters, DTraceDiff) is evaluated
before the first step, once for each distinct step temperature; Kdd and DKdd
come from the Model, which already holds them per step, as do the direct
derivatives of the trace laws along their own parameters (species.NAME.PARAM,
and a stretched duration's), which the C++ trace step folds into the values
its derivative call sees, as the Python engine's stand-in property set does. The records are
NumPy arrays made here and filled by the C++ loop in place, so a run that
stops keeps every step before the stop. After a step the loop calls back
here with read-only views of its state (after the step and before it), so
the run's hooks (runner.hooks.RunHooks: health checks, checkpoints) see
what they see on the Python engine. The checks' cheap path runs in the C++
loop (src/engine/health.cpp), which calls back only for the steps it does not
pass, the full checks and the checkpoints (hooks.native_checks, a
health.native.NativeChecks); other hooks see every step. A resumed run starts the C++ loop from the checkpoint's last state
and records.
"""
import math

import numpy as np

from .. import _native
from ..errors import BlowUp, Interrupted, NewtonFailure, PhysicsEvent, RunStopped
from . import seam
from .newton import blow_up_message, newton_message
from .records import Records


def property_tables(model, ntr, P):
    """(TraceDiff, DTraceDiff) of the property set at every step's temperature, steps x ntr each
    (Model.property_table); DTraceDiff is an empty table without parameters."""
    steps = model.steps
    if not ntr:
        return np.zeros((steps, 0)), np.zeros((0 if not P else steps, 0))
    diff = model.property_table("TraceDiff", ntr)
    return diff, (model.property_table("DTraceDiff", ntr) if P else np.zeros((0, ntr)))


def _inputs(model, ntr, P, saved):
    """The built model as _native.run's `inputs` (engine::Model; the fields
    of seam.MODEL)."""
    steps, n = model.steps, len(model.xi)
    diff, ddiff = property_tables(model, ntr, P)
    slot = np.full(steps + 1, -1, dtype=np.int64)
    slot[saved] = np.arange(len(saved))
    c = model.constants

    # The parameters that move the trace laws directly, and those derivatives
    # ([parameter, step, species]; an empty table when none does).
    moved = [bool(ntr) and model.dtraceD is not None and model.dtraceD[p] is not None for p in range(P)]

    def laws(per_parameter):
        if not any(moved):
            return None
        return np.stack([np.ascontiguousarray(per_parameter[p] if moved[p] else np.zeros((steps, ntr)),
                                              dtype=np.float64).reshape(steps, ntr) for p in range(P)])

    values = dict(
        n=n, steps=steps, ntr=ntr, P=P, saved=len(saved),
        xi=model.xi, times=model.times, T0=model.T[0], Cm=model.Cm, Dj=model.Dj, dXdt=model.dXdt,
        Thj=model.T[1:], dCm=model.dCm, dDj=model.dDj, ddXdt=model.ddXdt, alpha=model.alpha,
        Czirc=c["Czirc"], kpl=c["kpl"], xh2o=c["XH2O"], dscale=c["Dscale"],
        diff=diff, kd=model.Kd if ntr else None, ddiff=ddiff, dkd=model.dKd if (ntr and P) else None,
        u0=model.u0, du0=model.du0, R0=model.R0, Xs0=model.Xs0, trace0=model.trace0 if ntr else None,
        start=0, dR0=None, dXs0=None, dtrace0=None,
        dV=model.dV, dtime=model.dtime, direct=moved, dtraceD=laws(model.dtraceD), dtraceK=laws(model.dtraceK),
        tol=model.tol, maxiter=model.maxiter, bdf2=model.scheme == "bdf2", slot=slot)
    return seam.record(seam.MODEL, values, seam.extents(n, steps, ntr, P, len(saved), parameters=P > 0,
                                                        direct=any(moved)))


def _outputs(steps, n, ntr, P, S):
    """The records' arrays for _native.run's `outputs` (engine::Records; the
    fields of seam.RECORDS): what a step has not recorded yet reads NaN,
    profiles and counts start at zero."""
    sizes = seam.extents(n, steps, ntr, P, S)
    return {f.name: np.full(seam.shape(f, sizes), np.nan if f.kind == "reals_out" and "L" in f.extents else 0,
                            dtype=seam.DTYPES[f.kind]) for f in seam.RECORDS}


def _raw(model, out, saved, done, ntr, last=None):
    """The Records of the first `done` steps: saved profiles up to there,
    and the state after step `done` when it was not a saved one (from
    `last` = (u, du, trace, dtrace) when given, else the run's last state)."""
    keep = saved <= done
    idx, rows = list(saved[keep]), np.flatnonzero(keep)
    u, du, tr, dtr = out["U"][rows], out["dU"][:, rows], out["TR"][rows], out["dTR"][:, rows]
    if done not in idx:
        lu, ldu, ltr, ldtr = last or (out["last_u"], out["last_du"], out["last_trace"], out["last_dtrace"])
        idx.append(done)
        u = np.concatenate([u, lu[None]])
        du = np.concatenate([du, ldu[:, None]], axis=1)
        tr = np.concatenate([tr, ltr[None]])
        dtr = np.concatenate([dtr, ldtr[:, None]], axis=1)
    m = done + 1
    series = {name: out[name][:m] for name in ("Xs", "R", "V", "W", "iterations")}
    series.update({name: out[name][:, :m] for name in ("dXs", "dR", "dV", "dW")})
    return Records(model=model, times=model.times[:m], T=model.T[:m], saved=np.array(idx), u=u, du=du,
                     trace=tr if ntr else None, dtrace=dtr if ntr else None,
                     rim=out["rim"][:m] if ntr else None, drim=out["drim"][:, :m] if ntr else None,
                     steps_done=done, **series)


def _stop(stop, model, out, saved, ntr):
    """The RunStopped error of a stop the C++ loop reported (a seam.Stop)."""
    cause, step, t, Xs, R = stop.cause, stop.step, stop.t, stop.Xs, stop.R
    done = step - 1
    raw = _raw(model, out, saved, done, ntr)
    if cause == "interrupted":
        return Interrupted("interrupted after step %d of %d" % (done, model.steps), raw)
    if cause == "shell_closed":
        if not (math.isfinite(Xs) and math.isfinite(R)):
            return BlowUp(blow_up_message(t, Xs, R), raw)
        if Xs <= 0.0:
            return PhysicsEvent("the crystal dissolved at t = %g s (Xs = %g um)" % (t, Xs), raw,
                                cause="crystal-dissolved")
        return PhysicsEvent("the shell closed at t = %g s (Xs = %g um, R = %g um)" % (t, Xs, R), raw,
                            cause="shell-closed")
    if cause in ("no_convergence", "diverged"):
        dt = model.times[step] - model.times[step - 1]
        what = newton_message(stop.verdict, stop.updates, stop.floor,
                              None if math.isnan(stop.test) else stop.test, dt)
        if stop.verdict == "dissolving":
            return PhysicsEvent("the crystal dissolved at t = %g s (from Xs = %g um: %s)" % (t, Xs, what), raw,
                                cause="crystal-dissolved")
    else:
        what = {
            # The Python engine's words for the ZeroDivisionError it meets there.
            "singular": "main-species step has a singular system (singular bordered system (1 + z[j] = 0))",
            "division": "main-species step has a singular system (float division)",
        }[cause]
    return NewtonFailure("%s, step %d to t = %g s (from Xs = %g um, R = %g um)" % (what, step, t, Xs, R), raw)


class _Step:
    """The figures of a step the health monitor reads (engine.MainStep's names)."""

    __slots__ = ("Vk", "Wk", "dt", "floor_used", "stagnated")

    def __init__(self, Vk, Wk, dt, flags):
        self.Vk, self.Wk, self.dt = Vk, Wk, dt
        self.floor_used, self.stagnated = bool(flags & 1), bool(flags & 2)


class _StepResult:
    """The step's rim and, when the C++ loop checked the step, the figures it
    tested it on (health.native.NativeChecks.tested)."""

    __slots__ = ("step", "rim", "tested")

    def __init__(self, step, rim, tested=None):
        self.step, self.rim, self.tested = step, rim, tested


class _State:
    __slots__ = ("u", "trace", "Xs", "R")

    def __init__(self, u, trace, Xs, R):
        self.u, self.trace, self.Xs, self.R = u, trace, Xs, R


def _resume(model, inputs, out, saved, raw):
    """Fills the records up to raw.steps_done from a Records of the same
    model and sets the inputs' start state to its last one."""
    done = int(raw.steps_done)
    m = done + 1
    for name in ("Xs", "R", "V", "W", "iterations", "T"):
        out[name][:m] = getattr(raw, name)[:m]
    for name in ("dXs", "dR", "dV", "dW"):
        out[name][:, :m] = getattr(raw, name)[:, :m]
    has_trace = inputs["ntr"] > 0
    if has_trace:
        out["rim"][:m] = raw.rim[:m]
        out["drim"][:, :m] = raw.drim[:, :m]
    slot = {int(s): i for i, s in enumerate(saved)}
    for i, s in enumerate(int(s) for s in raw.saved):
        if s in slot:
            out["U"][slot[s]], out["dU"][:, slot[s]] = raw.u[i], raw.du[:, i]
            if has_trace:
                out["TR"][slot[s]], out["dTR"][:, slot[s]] = raw.trace[i], raw.dtrace[:, i]
    # The last saved row is the state after steps_done, saved step or not.
    c = np.ascontiguousarray
    inputs.update(start=done, u0=c(raw.u[-1], dtype=np.float64), du0=c(raw.du[:, -1], dtype=np.float64),
                  R0=float(raw.R[done]), Xs0=float(raw.Xs[done]), dR0=c(raw.dR[:, done], dtype=np.float64),
                  dXs0=c(raw.dXs[:, done], dtype=np.float64))
    if has_trace:
        inputs.update(trace0=c(raw.trace[-1], dtype=np.float64), dtrace0=c(raw.dtrace[:, -1], dtype=np.float64))
    return done


def _progress_every(progress):
    """How often the C++ loop calls progress: every step (0), or at most once
    per `progress.every` seconds and after the last step when it has such a
    number (the command's ProgressBar: it shows no more often anyway)."""
    every = getattr(progress, "every", None)
    if isinstance(every, (int, float)) and not isinstance(every, bool) and every > 0.0:
        return float(every)
    return 0.0


def run_model(model, progress=None, hooks=None, resume=None):
    """Step the Model through all its times in C++; returns the Records.

    The engines' contract (engine.Engine): progress(k, steps, t, Xs) after
    every step when given (at most once per progress.every seconds, and
    after the last step, when it has such a number); a step that does not
    converge (or meets a zero divisor, in a kernel or a solve) raises
    NewtonFailure, a step that leaves no shell PhysicsEvent, Ctrl-C
    Interrupted, each with the record up to the last good step in ``raw``.
    hooks.after_step(j, state, result) sees every step (runner.hooks.RunHooks:
    the steps its cheap checks in C++ do not pass, its full checks and
    checkpoints; hooks.native_checks) with state: u, trace, Xs, R and result: rim and
    step with Vk, Wk, dt, floor_used, stagnated; a RunStopped it raises ends
    the run with the record before step j; hooks.recorded(j, record)
    follows. resume: a
    Records of the same model to continue from, bit for bit.
    """
    steps, n, P = model.steps, len(model.xi), len(model.parameters)
    ntr = 0 if model.trace0 is None else model.trace0.shape[1]
    saved = np.asarray(model.saved, dtype=np.int64)
    inputs = _inputs(model, ntr, P, saved)
    out = _outputs(steps, n, ntr, P, len(saved))
    if ntr:
        out["rim"][0] = model.seed
        out["drim"][:, 0] = 0.0 if model.dseed is None else model.dseed
    done = [0]
    if resume is not None:
        done[0] = _resume(model, inputs, out, saved, resume)
    times = model.times
    shapes = ((n,), (P, n), (n, ntr), (P, n, ntr))

    cache = {}

    def arrays(views):
        # The C++ engine's state arrays after and before the step: read here,
        # copied by _raw; one tuple for each of its two sets of buffers.
        a = cache.get(id(views))
        if a is None:
            a = cache[id(views)] = tuple(np.frombuffer(v, dtype=np.float64).reshape(shape)
                                         for v, shape in zip(views, shapes + shapes))
        return a

    # Hooks that run their cheap checks in the C++ loop hand it a plan (RunHooks:
    # health.native.NativeChecks); any other hooks object sees every step.
    native_checks = getattr(hooks, "native_checks", None)
    checks = None if native_checks is None else native_checks(steps, done[0], out["rim"])
    every = None if progress is None else _progress_every(progress)

    hook = None
    if progress is not None or hooks is not None:
        def hook(j, flags, views, Xs, R, V, W, due):
            done[0] = j
            a = arrays(views)
            if due & 1:
                if checks is not None:
                    checks.catch_up(j - 1)
                state = _State(a[0], a[2] if ntr else None, Xs, R)
                step = _Step(V, W, times[j] - times[j - 1], flags)
                try:
                    hooks.after_step(j, state, _StepResult(step, out["rim"][j] if ntr else None,
                                                           None if checks is None else checks.tested(j)))
                except RunStopped as e:
                    e.raw = _raw(model, out, saved, j - 1, ntr, a[4:])
                    raise
                except KeyboardInterrupt:
                    raise Interrupted("interrupted after step %d of %d" % (j - 1, steps),
                                      _raw(model, out, saved, j - 1, ntr, a[4:])) from None
                finally:
                    if checks is not None:
                        checks.took(j)
            try:
                if due & 1:
                    hooks.recorded(j, lambda: _raw(model, out, saved, j, ntr, a[:4]))
                if due & 2:
                    progress(j, steps, times[j], Xs)
            except KeyboardInterrupt:
                raise Interrupted("interrupted after step %d of %d" % (j, steps),
                                  _raw(model, out, saved, j, ntr, a[:4])) from None
    try:
        stop = _native.run(inputs, out, hook, None if checks is None else checks.arrays, every,
                           step_checks=hooks is not None)
    except KeyboardInterrupt:  # between the hook's parts: the record of the last step done
        raise Interrupted("interrupted after step %d of %d" % (done[0], steps),
                          _raw(model, out, saved, done[0], ntr)) from None
    finally:
        if checks is not None:
            checks.finish()
    if stop is not None:
        raise _stop(seam.Stop(**stop), model, out, saved, ntr)
    return _raw(model, out, saved, steps, ntr)
