"""What an engine returns: the record of a run (``Records``), the same
whichever engine stepped it."""
from dataclasses import dataclass

import numpy as np


@dataclass
class Records:
    """The record of a run (or of its steps up to a stop).

    Time series have one entry per time (t0 and every step's end); profiles
    one per saved step; derivatives a leading parameter axis. ``steps_done``
    counts the completed steps.
    """

    model: object
    times: np.ndarray
    T: np.ndarray
    Xs: np.ndarray
    R: np.ndarray
    V: np.ndarray
    W: np.ndarray
    iterations: np.ndarray
    saved: np.ndarray
    u: np.ndarray
    trace: np.ndarray = None
    rim: np.ndarray = None
    dXs: np.ndarray = None
    dR: np.ndarray = None
    dV: np.ndarray = None
    dW: np.ndarray = None
    du: np.ndarray = None
    dtrace: np.ndarray = None
    drim: np.ndarray = None
    steps_done: int = 0
    run_time_s: float = 0.0
