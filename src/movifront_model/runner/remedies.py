"""The remedies of a stopped run's health check, checked on whole runs.

A geometric check (the boundary rows, the Peclet number) works out the
grid.n or the step length that brings its figure below the bound at the
step that failed, on that step's geometry alone. Followed, the run changes
with the grid or the steps, and a later step (or the same one, moved) may
trip the check again. Before a stopped run's message is given, every change
the check offers is therefore made to the config and the run made again
(without sensitivities, which leave the run's values alone, and without
output); where the check trips again, the rerun's own offer for the same
fields is taken, up to TRIES runs per offer and WORK times the stopped
run's planned work in all. The budget check's "raise time.steps or grid.n"
becomes an offer of both, scaled from its drift (offers()). The message
then offers only what a whole run was seen to pass, or says what was tried.
"""
import dataclasses
import math

from ..errors import HealthCheckFailed, MovifrontError, RunStopped
from ..health.monitor import REFINE
from ..problem import make_path, step_count

#: Reruns per offer.
TRIES = 6
#: The reruns' work (steps x grid points, in all) at most this many times the stopped run's.
WORK = 30.0


def _work(cfg):
    steps = step_count(cfg, make_path(cfg))
    return float(steps) * cfg["grid.n"] if math.isfinite(steps) else math.inf


def _next(key, old, offer):
    """The next value to try: the rerun's offer, at least 5 % beyond the last one."""
    if key in ("grid.n", "time.steps"):
        return max(int(offer), int(math.ceil(1.05 * old)))
    return float("%.3g" % min(float(offer), 0.95 * old))


def _text(key, value):
    return "time.dt = %.3g s" % value if key == "time.dt" else "%s = %d" % (key, value)


def offers(cfg, finding):
    """The changes a finding offers for this config, each a dict of config
    changes: its own alternatives, or for the budget's REFINE the steps and
    points together that scale a drift first order in the step length and
    second in the cell width below the bound, with 10 % to spare."""
    if finding.remedies:
        return [{key: value} for key, value in finding.remedies]
    if finding.check != "budget" or finding.remedy_text != REFINE:
        return []
    ratio = 1.1 * finding.value / cfg["health.budget_max"]
    if cfg["time.dt"] > 0.0:
        steps = {"time.dt": float("%.3g" % (cfg["time.dt"] / ratio))}
    else:
        steps = {"time.steps": int(math.ceil(cfg["time.steps"] * ratio))}
    return [dict(steps, **{"grid.n": 1 + int(math.ceil((cfg["grid.n"] - 1) * math.sqrt(ratio)))})]


def checked(cfg, stop, rerun):
    """The HealthCheckFailed stop with its remedies checked: rerun(cfg)
    makes the run of a config (raising what the run raises). Returns stop
    itself when its finding offers nothing to check."""
    finding = getattr(stop, "finding", None)
    if finding is None or not finding.remedy_text or not offers(cfg, finding):
        return stop
    budget = WORK * _work(cfg)
    spent = 0.0
    passed, tried = [], {}
    for change in offers(cfg, finding):
        for _ in range(TRIES):
            try:
                trial = cfg.replace(dict(change, **{"sensitivity.parameters": []}))
                work = _work(trial)
            except MovifrontError:
                break               # refused: the change is no remedy for this config
            if spent + work > budget:
                break
            spent += work
            tried[tuple(change)] = change
            try:
                rerun(trial)
            except HealthCheckFailed as e:
                again = e.finding
                if again is not None and again.check == finding.check:
                    offer = next((o for o in offers(trial, again) if o.keys() == change.keys()), None)
                    if offer is None:
                        break
                    change = {key: _next(key, change[key], offer[key]) for key in change}
                    continue
            except (RunStopped, MovifrontError):
                pass                # another cause: this check passed
            passed.append(change)
            break
    if passed:
        remedy = "a run with %s passes this check" % " or with ".join(_changes(c) for c in passed)
    elif tried:
        remedy = "no remedy is offered: runs with %s still fail it" % " and with ".join(
            _changes(c) for c in tried.values())
    else:
        return stop
    new = dataclasses.replace(finding, text=finding.text.replace(finding.remedy_text, remedy), remedies=(),
                              remedy_text=remedy)
    return HealthCheckFailed(new.message(), stop.raw, cause=stop.cause, finding=new)


#: What a stopped run whose remedies were not checked offers instead of them.
UNCHECKED = ("its remedy is checked on whole runs when this point runs alone "
             "(movifront-model run with its config)")


def unchecked(cfg, stop):
    """The HealthCheckFailed stop with the remedies checked() would have
    rerun replaced by UNCHECKED, for studies whose failed runs must not
    cost reruns: an offer that no whole run has passed is never printed."""
    finding = getattr(stop, "finding", None)
    if finding is None or not finding.remedy_text or not offers(cfg, finding):
        return stop
    new = dataclasses.replace(finding, text=finding.text.replace(finding.remedy_text, UNCHECKED), remedies=(),
                              remedy_text=UNCHECKED)
    return HealthCheckFailed(new.message(), stop.raw, cause=stop.cause, finding=new)


def _changes(change):
    return ", ".join(_text(key, value) for key, value in change.items())
