"""The monitor's side of the native engine's health checks.

The native engine runs the checks' cheap path in its C++ loop
(src/engine/health.cpp) and hands a step to the monitor only when a cheap
test does not pass, for a full check or a checkpoint. ``NativeChecks`` holds
the arrays the C++ loop reads its plan from and writes its running figures
and the figures it tested each step on into (the `checks` of _native.run,
the fields of engine.seam.PLAN), and keeps the monitor in step with what the
loop checked (Monitor.carry), so that after a run the monitor holds exactly
what it would after seeing every step itself.
"""
import numpy as np

from ..engine import seam

_CHECKED = seam.HANDED.index("checked")


class NativeChecks:
    """The run's health checks on their cheap path in C++ (the `checks` of
    _native.run), and the monitor kept in step with them.

    plan: the plan's values by name (RunHooks.native_plan) but for the
    arrays made here. The C++ loop checks a step itself when every cheap
    test passes, keeping the running figures (Monitor.running, by the names
    of seam.STATE) in `state`, the swept shell of the step in `swept` and
    "checked" in `handed`; any other step it hands to the hooks, which run
    the monitor's check_step on it with the figures the loop tested it on
    (`figures`, seam.FIGURES). Before that, and when the run ends, the
    monitor takes over what the C++ loop did since it last saw a step
    (Monitor.carry), so it holds what it would after seeing every step.
    """

    def __init__(self, monitor, plan, steps, start, rim):
        self.monitor = monitor
        self.rims = plan["budget"] and plan["has_trace"]
        running = monitor.running()
        self.state = np.array([running[name] for name in seam.STATE], dtype=np.float64)
        self.swept = np.full(steps + 1, np.nan)
        self.handed = np.full(steps + 1, -1, dtype=np.int64)
        self.figures = np.full((steps + 1, len(seam.FIGURES)), np.nan)
        self.rim = rim
        self.seen = start        # the last step the monitor has taken
        sizes = seam.extents(len(plan["xi"]), steps, rim.shape[1], trace=plan["has_trace"])
        self.arrays = seam.record(seam.PLAN, dict(plan, state=self.state, swept=self.swept, handed=self.handed,
                                                  figures=self.figures), sizes)

    def catch_up(self, j):
        """The monitor takes over the steps after the last it saw, up to j (all checked in C++)."""
        a = self.seen + 1
        if j < a:
            return
        rims, swept = (self.rim[a:j + 1], self.swept[a:j + 1]) if self.rims else ((), ())
        self.monitor.carry(dict(zip(seam.STATE, self.state.tolist())), rims=rims, swept=swept)
        self.seen = j

    def tested(self, j):
        """The figures the C++ loop tested step j on (seam.Figures; NaN where not formed)."""
        return seam.Figures(*self.figures[j].tolist())

    def took(self, j):
        """The monitor has checked step j itself: the C++ loop goes on from its figures."""
        running = self.monitor.running()
        self.state[:] = [running[name] for name in seam.STATE]
        self.seen = j

    def finish(self):
        """After the run (or a stop): the monitor takes the steps checked in C++ since it last saw one."""
        j = self.seen
        while j + 1 < len(self.handed) and self.handed[j + 1] == _CHECKED:
            j += 1
        self.catch_up(j)
