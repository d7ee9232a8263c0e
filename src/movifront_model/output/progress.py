"""Progress on one line of a terminal, for a run's steps and a sweep's runs."""
import sys
import time

from ..config import DAY


class _Line:
    """One line redrawn in place on a terminal. Elsewhere (a log file) it
    shows nothing, or with ``last_only`` the final line alone."""

    def __init__(self, stream, width, last_only=False):
        self.stream = sys.stderr if stream is None else stream
        self.width = width
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self.last_only = last_only
        self.shown = False

    def bar(self, done, total, empty):
        filled = self.width * done // max(total, 1)
        return "[%s%s]" % ("#" * filled, empty * (self.width - filled))

    def draw(self, line, final):
        if self.tty:
            self.stream.write("\r" + line)
            self.shown = True
            if final and self.last_only:
                self.close()
        elif final and self.last_only:
            self.stream.write(line + "\n")
        else:
            return
        self.stream.flush()

    def close(self):
        """Ends the line."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False


class ProgressBar(_Line):
    """A run's steps on a terminal; silent when the stream is not one.

    It shows at most one step every `every` seconds (and the last one); the
    native engine reads `every` and calls it no more often than that.
    """

    def __init__(self, stream=None, width=30, every=0.1):
        super().__init__(stream, width)
        self.every = every
        self.last = None
        self.enabled = self.tty

    def line(self, k, steps, t, Xs):
        """The bar's text after step k of steps at time t (s) with the front at Xs (um)."""
        return "%s %3d%%  step %d/%d  t = %.3f d  Xs = %.3f um" % (
            self.bar(k, steps, "-"), 100 * k // steps, k, steps, t / DAY, Xs)

    def __call__(self, k, steps, t, Xs):
        if not self.enabled:
            return
        now = time.monotonic()
        if k < steps and self.last is not None and now - self.last < self.every:
            return
        self.last = now
        self.draw(self.line(k, steps, t, Xs), False)


class RunsBar(_Line):
    """A sweep's runs done out of the total on one line of a terminal.
    Elsewhere (a batch log) one line every ``every`` seconds and one at the
    end: runs done, running, failed and started again, the rate and the
    time left. ``note`` prints a line of its own (a worker lost, a run
    started again, the dashboard's address)."""

    def __init__(self, stream=None, width=30, every=30.0):
        super().__init__(stream, width, last_only=True)
        self.started = time.monotonic()
        self.failed = 0
        self.every = every
        self.done = self.total = self.running = self.retried = 0
        self.first = None
        self.printed = time.monotonic()

    def __call__(self, done, total, run_id, record):
        if record.attrs.get("status") != "ok":
            self.failed += 1
        if self.first is None:
            self.first = (time.monotonic(), done - 1)
        self.done, self.total = done, total
        self.running = max(0, self.running - 1)
        if self.tty or done >= total:
            self.draw(self.text(), done >= total)

    def text(self):
        now = time.monotonic()
        line = "%s %d/%d runs" % (self.bar(self.done, self.total, "."), self.done, self.total)
        extra = []
        if self.running:
            extra.append("%d running" % self.running)
        if self.failed:
            extra.append("%d failed" % self.failed)
        if self.retried:
            extra.append("%d started again" % self.retried)
        if getattr(self, "extra", ""):
            extra.append(self.extra)
        line += " (%s)" % ", ".join(extra) if extra else ""
        line += "  %.1f s" % (now - self.started)
        if self.first is not None and self.done > self.first[1] + 1 and self.done < self.total:
            rate = (self.done - self.first[1]) / max(now - self.first[0], 1e-9)
            line += "  %.3g runs/s, %.0f s left" % (rate, (self.total - self.done) / rate)
        return line

    def tick(self, running=0, retried=0, workers=None, done=None, total=None):
        """The sweep's state, about once a second: redrawn on a terminal,
        elsewhere a line every ``every`` seconds."""
        self.running, self.retried = running, retried
        self.done = self.done if done is None else done
        self.total = self.total if total is None else total
        if workers == 0:
            self.extra = "no workers yet"
        else:
            self.extra = ""
        if self.tty:
            self.draw(self.text(), False)
        elif time.monotonic() - self.printed >= self.every:
            self.printed = time.monotonic()
            self.stream.write(self.text() + "\n")
            self.stream.flush()

    def note(self, line):
        if self.shown:
            self.stream.write("\r\033[K")
        self.stream.write(line + "\n")
        self.stream.flush()
        if self.shown:
            self.draw(self.text(), False)
