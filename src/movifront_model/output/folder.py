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
import os
import shutil

from ..errors import OutputError

#: What each command writes into its folder.
RUN_FILES = ("run.nc", "front.png", "profiles.png", "sensitivity.png", "checkpoint.npz")
FIT_FILES = ("fit.json", "fitted.toml", "fit.png")
SWEEP_FILES = ("sweep.nc", "sweep.png", "runs")
RESULT_FILES = RUN_FILES + FIT_FILES + SWEEP_FILES

# Temporary files a write left behind when it was killed, removed with a result.
_LEFTOVERS = (".run-", "checkpoint.npz.tmp", ".sweep.nc.")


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


def claim(folder, overwrite=False, keep=()):
    """Makes folder ready for a new result: refused when it holds an earlier
    one, unless overwrite, which removes it (but the names in keep)."""
    if overwrite:
        replace(folder, keep)
    else:
        refuse_earlier(folder, [n for n in earlier(folder) if n not in keep])
    return os.fspath(folder)
