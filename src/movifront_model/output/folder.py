"""Output folders: a folder holding an earlier result is refused, or replaced as a whole.

Every command writes into one folder (run: run.nc, the figures and a
checkpoint; fit: fit.json, fitted.toml, fit.png; sweep: sweep.nc, sweep.png
and the records under runs/). Writing a new result beside an old one would
mix them: with --no-plots the old run's figures would stay beside the new
run.nc. So a folder that holds any of these files is refused (OutputError,
exit 2) unless the caller asks to replace it (--force on the command line,
overwrite=True from Python, as astropy's writeto, MNE's save or xarray's
to_zarr(mode="w-") refuse to write over a result unless told to); replacing
removes every one of them first, and nothing else: files of other names in
the folder are the user's and stay.

Two folders are no earlier result to their own command: the folder of a run
that resumes from its checkpoint, and a sweep folder holding part of the
same sweep (the sweep resumes there).
"""
import fcntl
import os
import shutil

from ..errors import OutputError

#: What each command writes into its folder.
RUN_FILES = ("run.nc", "front.png", "profiles.png", "sensitivity.png", "checkpoint.npz")
FIT_FILES = ("fit.json", "fitted.toml", "fit.png")
SWEEP_FILES = ("sweep.nc", "sweep.png", "runs", "runs-index.jsonl")
RESULT_FILES = RUN_FILES + FIT_FILES + SWEEP_FILES

# Temporary files a write left behind when it was killed, removed with a result.
_LEFTOVERS = (".run-", "checkpoint.npz.tmp", ".checkpoint-", ".sweep.nc.")

#: The lock file a command holds in its folder while it writes there.
LOCK = ".movifront.lock"


def earlier(folder):
    """The names of RESULT_FILES present in folder (none when it does not exist)."""
    folder = os.fspath(folder)
    return [name for name in RESULT_FILES if os.path.lexists(os.path.join(folder, name))]


def refuse_earlier(folder, found=None):
    """OutputError for a folder that holds an earlier result (the names found)."""
    found = earlier(folder) if found is None else found
    if not found:
        return
    hint = ""
    if "checkpoint.npz" in found:
        hint = "; its checkpoint continues with movifront-model run --resume %s" % os.fspath(folder)
    raise OutputError("output folder %s holds an earlier result (%s); give --force (overwrite=True from Python) "
                      "to replace it, or another folder%s" % (os.fspath(folder), ", ".join(found), hint))


def replace(folder, keep=()):
    """Removes every earlier result from folder but the names in keep; returns the names removed."""
    folder = os.fspath(folder)
    removed = []
    try:
        for name in earlier(folder):
            if name in keep:
                continue
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
            removed.append(name)
        for name in os.listdir(folder):
            if name.startswith(_LEFTOVERS) and name not in keep:
                os.remove(os.path.join(folder, name))
    except OSError as e:
        raise OutputError("output folder %s: cannot remove the earlier result (%s)"
                          % (folder, e.strerror or e)) from None
    return removed


def refuse_folders(folder):
    """OutputError when a name a command writes as a file is taken by a folder
    there (run.nc as a directory, say): nothing would be written at the end
    of the run, and replacing would delete a folder of the user's."""
    folder = os.fspath(folder)
    taken = [name for name in RESULT_FILES if name != "runs" and os.path.isdir(os.path.join(folder, name))]
    if taken:
        raise OutputError("output folder %s: %s %s a folder, where a result file goes; move %s or choose another "
                          "output folder" % (folder, ", ".join(taken), "is" if len(taken) == 1 else "are",
                                             "it" if len(taken) == 1 else "them"))


class Lock:
    """The folder held by one command while it writes there: a second run
    into the same folder is refused (OutputError) instead of mixing its files
    with the first's. An advisory lock of the open file LOCK (fcntl.flock),
    released when the command ends, or dies."""

    def __init__(self, folder):
        self.path = os.path.join(os.fspath(folder), LOCK)
        self.fd = None

    def __enter__(self):
        try:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The lock file is removed when a command ends: the lock held is
            # the folder's only while the file there is the one locked.
            if os.stat(self.path).st_ino != os.fstat(self.fd).st_ino:
                raise BlockingIOError
        except (BlockingIOError, FileNotFoundError):
            os.close(self.fd)
            self.fd = None
            raise OutputError("output folder %s is in use by another run (it holds %s); wait for it or choose "
                              "another folder" % (os.path.dirname(self.path), LOCK)) from None
        except OSError as e:
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None
            raise OutputError("output folder %s: cannot lock it (%s)"
                              % (os.path.dirname(self.path), e.strerror or e)) from None
        return self

    def __exit__(self, *exc):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
            try:
                os.remove(self.path)
            except OSError:
                pass


def claim(folder, overwrite=False, keep=()):
    """Makes folder ready for a new result: refused when it holds an earlier
    one, unless overwrite, which removes it (but the names in keep)."""
    refuse_folders(folder)
    if overwrite:
        replace(folder, keep)
    else:
        refuse_earlier(folder, [n for n in earlier(folder) if n not in keep])
    return os.fspath(folder)
