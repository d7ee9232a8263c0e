"""Checkpoints: a run's records so far, its config and its health monitor's
state, so that a stopped run continues bit for bit.

A checkpoint is the engine's record so far (its Records: every time series,
the saved profiles and the state of the last step) plus the monitor's
running figures and the complete config, in one NumPy archive
DIR/checkpoint.npz written atomically (a temporary file renamed over the old
one). ``load`` reads it back; the engine continues from it bit for bit,
since the state is stored exactly and a step depends on nothing else.
runner.hooks.RunHooks writes one every ``checkpoint.every`` steps.
"""
import json
import os
import tempfile

import numpy as np

from ..compat import tomllib
from ..config import Config, load_config
from ..engine.records import Records
from ..errors import ConfigError, OutputError


FILE = "checkpoint.npz"


FORMAT = 1


# Records fields stored in a checkpoint (all arrays; None is left out).
_RAW_ARRAYS = ("times", "T", "Xs", "R", "V", "W", "iterations", "saved", "u", "trace", "rim",
               "dXs", "dR", "dV", "dW", "du", "dtrace", "drim")


def write(folder, raw, cfg, monitor=None):
    """DIR/checkpoint.npz of a Records, its config and the monitor's state."""
    arrays = {name: np.asarray(getattr(raw, name)) for name in _RAW_ARRAYS if getattr(raw, name) is not None}
    arrays["steps_done"] = np.array(raw.steps_done)
    arrays["config"] = np.array(cfg.to_toml())
    arrays["format"] = np.array(FORMAT)
    arrays["inputs_json"] = np.array(json.dumps(getattr(raw.model, "inputs", None) or {}, sort_keys=True))
    if monitor is not None:
        state = monitor.state()
        for name, value in state["arrays"].items():
            arrays["monitor_" + name] = value
        arrays["monitor_json"] = np.array(json.dumps(state["values"]))
    path = os.path.join(folder, FILE)
    tmp = None
    try:
        os.makedirs(folder, exist_ok=True)
        # A private temporary name, so that two runs writing into one folder
        # never share one, renamed over the old checkpoint when complete.
        fd, tmp = tempfile.mkstemp(prefix=".checkpoint-", suffix=".npz", dir=folder)
        with os.fdopen(fd, "wb") as fh:
            np.savez(fh, **arrays)
        os.replace(tmp, path)
    except OSError as e:
        if tmp is not None and os.path.exists(tmp):
            os.remove(tmp)
        raise OutputError("checkpoint %s cannot be written: %s" % (path, e.strerror or e)) from None
    return path


class Checkpoint:
    """A checkpoint read back: config (TOML text), the record's arrays, the monitor's state."""

    def __init__(self, arrays):
        self.arrays = arrays
        self.config_toml = str(arrays["config"])
        self.steps_done = int(arrays["steps_done"])
        self.inputs = json.loads(str(arrays["inputs_json"])) if "inputs_json" in arrays else None
        for name in ("monitor_json",):
            json.loads(str(arrays[name]))

    def raw(self, model):
        """The Records of the checkpoint, for the model rebuilt from its config."""
        a = self.arrays
        fields = {name: a[name] for name in _RAW_ARRAYS if name in a}
        return Records(model=model, steps_done=self.steps_done, **fields)

    def check_inputs(self, model, folder):
        """Refuses (ConfigError, exit 2) a resume whose property set or path
        file is not what the checkpoint's run was built from: the steps
        after it would follow other laws or another path."""
        if self.inputs is None:
            return
        names = {"properties": "the property set", "path.file": "the path file"}
        for key, what in names.items():
            was, now = self.inputs.get(key, ""), model.inputs.get(key, "")
            if was != now:
                raise ConfigError("--resume %s: %s changed since the checkpoint (SHA-256 %s, now %s); resume with "
                                  "the files the run started with, or start a new run"
                                  % (folder, what, was[:12] or "none", now[:12] or "none"))

    def config(self):
        """The checkpoint's Config (ConfigError, exit 2, when it no longer loads)."""
        try:
            return load_config(toml_dict(self.config_toml))
        except ConfigError as e:
            raise ConfigError("checkpoint config: %s" % e) from None

    def restore_monitor(self, monitor):
        """Puts the monitor's state at the checkpoint back into monitor."""
        values = json.loads(str(self.arrays["monitor_json"]))
        arrays = {k[len("monitor_"):]: v for k, v in self.arrays.items()
                  if k.startswith("monitor_") and k != "monitor_json"}
        monitor.restore({"values": values, "arrays": arrays})


def load(folder):
    """The checkpoint in a folder (ConfigError, exit 2, when there is none)."""
    path = os.path.join(os.fspath(folder), FILE)
    try:
        with open(path, "rb") as fh, np.load(fh, allow_pickle=False) as f:
            arrays = {k: f[k] for k in f.files}
    except Exception as e:  # missing, truncated, not an archive, pickled content: all one refusal
        raise ConfigError("--resume %s: no readable checkpoint there (%s: %s)"
                          % (folder, type(e).__name__, e)) from None
    try:
        if int(arrays.get("format", -1)) != FORMAT:
            raise ConfigError("--resume %s: %s is of another format" % (folder, path))
        return Checkpoint(arrays)
    except ConfigError:
        raise
    except Exception as e:  # an archive without what a checkpoint holds, or edited by hand
        raise ConfigError("--resume %s: %s is damaged (%s: %s)" % (folder, path, type(e).__name__, e)) from None


def toml_dict(text):
    """The nested dict of a checkpoint's config text."""
    return tomllib.loads(text)


# What a resumed run may change: nothing its steps or records depend on
# (the saved steps, output.save_every, lay out the records it continues).
RESUMABLE = ("health.", "checkpoint.", "output.")
NOT_RESUMABLE = ("output.save_every",)


def resumed_config(saved, given, folder):
    """The config a resumed run goes on with: the checkpoint's, or the one
    given when it differs only in RESUMABLE sections (ConfigError naming
    the first other field that differs)."""
    if saved["time.scheme"] == "bdf2":
        # A BDF2 step starts from the last two states; a checkpoint keeps one.
        raise ConfigError("--resume %s: a run with time.scheme = \"bdf2\" cannot be resumed (its next step needs "
                          "the state a step before, which the checkpoint does not keep); run it again without "
                          "--resume" % folder)
    if given is None:
        return saved
    cfg = given if isinstance(given, Config) else load_config(given)
    for key in saved.keys():
        if (not key.startswith(RESUMABLE) or key in NOT_RESUMABLE) and cfg[key] != saved[key]:
            raise ConfigError("--resume %s: %s = %s differs from the checkpoint's %s; a resumed run can change "
                              "only the [health], [checkpoint] and [output] sections, and not output.save_every"
                              % (folder, key, cfg[key], saved[key]))
    return cfg


def remove(folder):
    """Deletes the folder's checkpoint (a finished run needs none)."""
    try:
        os.remove(os.path.join(os.fspath(folder), FILE))
    except FileNotFoundError:
        pass
