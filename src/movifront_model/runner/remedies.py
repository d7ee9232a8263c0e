"""The remedies of a stopped run's health check, checked on whole runs.

A geometric check (the boundary rows, the Peclet number) works out the
grid.n or the step length that brings its figure below the bound at the
step that failed, on that step's geometry alone. Followed, the run changes
with the grid or the steps, and a later step (or the same one, moved) may
trip the check again. Before a stopped run's message is given, every change
the check offers is therefore made to the config and the run made again
(without sensitivities, which leave the run's values alone, and without
output); where the check trips again, the rerun's own offer for the same
field is taken, up to TRIES runs per field and WORK times the stopped run's
planned work in all. The message then offers only what a whole run was seen
to pass, or says what was tried.
"""
import dataclasses
import math

from ..errors import HealthCheckFailed, MovifrontError, RunStopped
from ..problem import make_path, step_count

#: Reruns per offered field.
TRIES = 6
#: The reruns' work (steps x grid points, in all) at most this many times the stopped run's.
WORK = 30.0


def _work(cfg):
    steps = step_count(cfg, make_path(cfg))
    return float(steps) * cfg["grid.n"] if math.isfinite(steps) else math.inf


def _next(key, old, offer):
    """The next value to try: the rerun's offer, at least 5 % beyond the last one."""
    if key == "grid.n":
        return max(int(offer), int(math.ceil(1.05 * old)))
    return float("%.3g" % min(float(offer), 0.95 * old))


def _text(key, value):
    return "grid.n = %d" % value if key == "grid.n" else "time.dt = %.3g s" % value


def checked(cfg, stop, rerun):
    """The HealthCheckFailed stop with its remedies checked: rerun(cfg)
    makes the run of a config (raising what the run raises). Returns stop
    itself when its finding offers nothing to check."""
    finding = getattr(stop, "finding", None)
    if finding is None or not finding.remedies or not finding.remedy_text:
        return stop
    budget = WORK * _work(cfg)
    spent = 0.0
    passed, tried = [], []
    for key, value in finding.remedies:
        for _ in range(TRIES):
            try:
                trial = cfg.replace({key: value, "sensitivity.parameters": []})
                work = _work(trial)
            except MovifrontError:
                break               # refused: the change is no remedy for this config
            if spent + work > budget:
                break
            spent += work
            tried.append((key, value))
            try:
                rerun(trial)
            except HealthCheckFailed as e:
                again = e.finding
                if again is not None and again.check == finding.check:
                    offer = dict(again.remedies).get(key)
                    if offer is None:
                        break
                    value = _next(key, value, offer)
                    continue
            except (RunStopped, MovifrontError):
                pass                # another cause: this check passed
            passed.append((key, value))
            break
    if passed:
        remedy = "a run with %s passes this check" % " or with ".join(_text(k, v) for k, v in passed)
    elif tried:
        last = {}
        for k, v in tried:
            last[k] = v
        remedy = ("no remedy is offered: runs with %s still fail it"
                  % " and with ".join(_text(k, v) for k, v in last.items()))
    else:
        return stop
    new = dataclasses.replace(finding, text=finding.text.replace(finding.remedy_text, remedy),
                              remedies=tuple(passed), remedy_text=remedy)
    return HealthCheckFailed(new.message(), stop.raw, cause=stop.cause, finding=new)
