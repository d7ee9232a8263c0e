"""A run's figures drawn by a child process that imports matplotlib while
the run steps: the ``run`` command's way to draw them when it has more
than one core.

Importing matplotlib takes about as long as the default run's stepping,
and nothing of it depends on the run, so the command forks a child before
the run, which imports it and waits; the run sends it its Dataset once
run.nc is written, the child draws the figures (plots.write_all) and
replies with their paths or its error, and the command waits for that
reply before it reports. Nothing is left behind: a figure the child could
not draw raises, in the command, the child's own error (an OSError for a
full disk, as drawn in the process), and a child that died without a reply
raises OutputError naming how it ended; either ends the command with a
nonzero exit. A command that ends before it sends anything (a refusal, a
stop without results) closes the pipe, and the child exits at its end; the
child ignores SIGINT and SIGTERM, which stop the command's run (Ctrl-C, a
batch system's time limit) so that it hands over the figures of what it
computed, as a command drawing them itself would draw them.

Forking is safe where the command runs alone in its process; the command
uses a Painter only on a POSIX system, with at least two cores it may run
on and no thread of its own (``available``). The Dataset is pickled to the
child; xarray is imported before the fork so that the child has it.
"""
import os
import pickle
import signal
import sys
import threading
import traceback

from ..errors import OutputError
from . import drawing, plots


def available():
    """Whether a Painter can draw in parallel here: fork exists, the process
    may run on two cores or more, and it has no thread besides the main one."""
    if not hasattr(os, "fork") or threading.active_count() != 1:
        return False
    try:
        return len(os.sched_getaffinity(0)) >= 2
    except (AttributeError, OSError):
        return (os.cpu_count() or 1) >= 2


def _describe(status):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        return "was killed by %s" % name
    return "exited with status %d without a reply" % os.WEXITSTATUS(status)


class Painter:
    """The child process that draws one run's figures; draw(ds, folder) is
    called once (it is the draw function runner.run takes as plots), close()
    when the command ends in any case."""

    def __init__(self):
        import xarray  # noqa: F401  (the child unpickles the Dataset with it; the run imports it anyway)

        sys.stdout.flush()
        sys.stderr.flush()
        job_r, job_w = os.pipe()
        reply_r, reply_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: never returns
            os.close(job_w)
            os.close(reply_r)
            _child(job_r, reply_w)
        os.close(job_r)
        os.close(reply_w)
        self.pid, self._job, self._reply = pid, job_w, reply_r

    def start(self, ds, folder):
        """Gives the child the figures of ds to draw into folder; returns
        when it has them (runner.run calls it before it writes run.nc)."""
        if self._job is None:
            raise RuntimeError("this Painter has its figures already")
        try:
            payload = pickle.dumps((ds, os.fspath(folder)), protocol=pickle.HIGHEST_PROTOCOL)
            try:
                with os.fdopen(self._job, "wb") as fh:
                    self._job = None
                    fh.write(payload)
            except BrokenPipeError:
                pass  # the child is gone; its exit status says how
        except BaseException:
            self.close(kill=True)
            raise

    def __call__(self, ds, folder):
        """Has the child draw the figures of ds into folder (unless start
        gave them already) and waits for them; returns their paths."""
        if self._job is not None:
            self.start(ds, folder)
        if self._reply is None:
            raise RuntimeError("this Painter has drawn already")
        try:
            with os.fdopen(self._reply, "rb") as fh:
                self._reply = None
                data = fh.read()
        except BaseException:
            self.close(kill=True)
            raise
        status = self._reap()
        if data:
            reply = pickle.loads(data)
            if reply[0] == "ok":
                return reply[1]
            if reply[1] is not None:
                raise reply[1]
            # An error that does not pickle: the last line of its traceback (its type and message).
            raise OutputError("the figures in %s were not drawn: %s" % (folder, reply[2].strip().splitlines()[-1]))
        raise OutputError("the figures in %s were not drawn: their drawing process %s"
                          % (folder, _describe(status)))

    def close(self, kill=False):
        """Ends the child and reaps it: at once with kill; else a child that
        has its figures finishes them first (a command that stopped after
        start leaves whole figures, never a part of one), one without ends
        at the end of its pipe."""
        for name in ("_job", "_reply"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)
        if self.pid is not None:
            if kill:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self._reap()

    def _reap(self):
        pid, self.pid = self.pid, None
        if pid is None:
            return 0
        while True:
            try:
                return os.waitpid(pid, 0)[1]
            except InterruptedError:
                continue
            except ChildProcessError:
                return 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _attempt(ds, folder, canvas, figures, failed=None):
    """("ok", paths) of drawing figures (a part of plots.figures_of), or ("error", exception, traceback)."""
    try:
        if failed is not None:
            raise failed
        return ("ok", plots.write_all(ds, folder, canvas, figures))
    except Exception as e:
        return ("error", e, traceback.format_exc())


def _send(fd, reply):
    try:
        data = pickle.dumps(reply)
    except Exception:  # an exception that does not pickle: its traceback's text
        data = pickle.dumps(("error", None, reply[2]))
    with os.fdopen(fd, "wb") as fh:
        fh.write(data)


def _helper(ds, folder, canvas, figures):
    """(pid, reply fd) of a grandchild drawing figures beside the child (fork
    after matplotlib's import costs nothing more): two figures at once."""
    reply_r, reply_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(reply_r)
            _send(reply_w, _attempt(ds, folder, canvas, figures))
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(reply_w)
    return pid, reply_r


def _child(job_fd, reply_fd):
    """The child's life: import matplotlib, wait for a job, draw (the figures
    alternately by itself and by a grandchild), reply, exit (os._exit: the
    parent's buffers, exit handlers and files are not the child's)."""
    status = 0
    try:
        # Ctrl-C and SIGTERM (a batch system's, sent to the whole job) stop
        # the run, which then hands over the figures of what it computed; the
        # child ends when the command closes its pipe (or kills it).
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        canvas, failed = None, None
        try:
            canvas = drawing.Canvas()
        except Exception as e:  # reported with the job (as the process would raise it when drawing)
            failed = e
        with os.fdopen(job_fd, "rb") as fh:
            data = fh.read()
        if not data:
            os._exit(0)
        ds, folder = pickle.loads(data)
        figures = plots.figures_of(ds, folder)
        helper = _helper(ds, folder, canvas, figures[1::2]) if failed is None and len(figures) > 1 else None
        mine = _attempt(ds, folder, canvas, figures[0::2] if helper else figures, failed)
        theirs = None
        if helper is not None:
            with os.fdopen(helper[1], "rb") as fh:
                data = fh.read()
            hstatus = os.waitpid(helper[0], 0)[1]
            theirs = pickle.loads(data) if data else (
                "error", None, "the process drawing %s %s"
                % (", ".join(os.path.basename(p) for _, p in figures[1::2]), _describe(hstatus)))
        if mine[0] != "ok":
            reply = mine
        elif theirs is None:
            reply = mine
        elif theirs[0] != "ok":
            reply = theirs
        else:  # the paths in write_all's order
            done = dict(zip([p for _, p in figures[0::2]], mine[1]))
            done.update(zip([p for _, p in figures[1::2]], theirs[1]))
            reply = ("ok", [done[p] for _, p in figures])
        _send(reply_fd, reply)
    except BaseException:
        status = 1
    finally:
        os._exit(status)
