"""The monitor's side of the native engine's health checks.

The native engine runs the checks' cheap path in its C++ loop
(src/engine/health.cpp) and hands a step to the monitor only when a cheap
test does not pass, for a full check or a checkpoint. ``NativeChecks`` holds
the arrays the C++ loop reads its plan from and writes its running figures
into (Monitor.cheap_path, Monitor.running), and keeps the monitor in step
with what the loop checked (Monitor.carry), so that after a run the monitor
holds exactly what it would after seeing every step itself.
"""
import math

import numpy as np


class NativeChecks:
    """The run's health checks on their cheap path in C++ (the `checks` of
    _native.run), and the monitor kept in step with them.

    The C++ loop checks a step itself when every cheap test passes, keeping
    the running figures (Monitor.running) in `state`, the swept shell of the
    step in `swept` and 0 in `handed` (with the figures it tested in
    `figures`); any other step it hands to the hooks,
    which run the monitor's check_step on it. Before that, and when the run
    ends, the monitor takes over what the C++ loop did since it last saw a
    step (Monitor.carry), so it holds what it would after seeing every step.
    """

    def __init__(self, monitor, plan, steps, start, rim):
        self.monitor = monitor
        self.rims = plan["budget"] and plan["has_trace"]
        self.state = np.array(monitor.running(), dtype=np.float64)
        self.swept = np.full(steps + 1, np.nan)
        self.handed = np.full(steps + 1, -1, dtype=np.int64)
        self.figures = np.full((steps + 1, 4), np.nan)   # the figures each step was tested on
        self.rim = rim
        self.seen = start        # the last step the monitor has taken
        self.arrays = dict(plan, xi=np.ascontiguousarray(plan["xi"], dtype=np.float64),
                           front_row=np.array(plan["front_row"], dtype=np.float64),
                           outer_row=np.array(plan["outer_row"], dtype=np.float64),
                           state=self.state, swept=self.swept, handed=self.handed, figures=self.figures)

    def catch_up(self, j):
        """The monitor takes over the steps after the last it saw, up to j (all checked in C++)."""
        a = self.seen + 1
        if j < a:
            return
        self.monitor.carry(*self.state, rims=self.rim[a:j + 1] if self.rims else (),
                           swept=self.swept[a:j + 1] if self.rims else ())
        self.seen = j

    def rows(self, j):
        """Step j's exact boundary rows' figure, when the C++ loop formed it."""
        value = float(self.figures[j, 3])
        return None if math.isnan(value) else value

    def took(self, j):
        """The monitor has checked step j itself: the C++ loop goes on from its figures."""
        self.state[:] = self.monitor.running()
        self.seen = j

    def finish(self):
        """After the run (or a stop): the monitor takes the steps checked in C++ since it last saw one."""
        j = self.seen
        while j + 1 < len(self.handed) and self.handed[j + 1] == 0:
            j += 1
        self.catch_up(j)
