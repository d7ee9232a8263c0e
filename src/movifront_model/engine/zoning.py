"""The crystal's zoning as it stands: the zones the front grew, less what
later retreats of the front dissolved.

A step that grows the crystal from Xs(t_{k-1}) to Xs(t_k) lays a zone of
its rim composition over that shell. A step that dissolves it, down to a
radius r, removes every zone lying wholly beyond r and cuts the zone r lies
in back to r; growth after that lays its zones over the cut, which is then
a resorption surface. What the dissolving step gives back to the melt is
the content of the shell it dissolved, the zones' compositions weighted by
their volumes there (``released``).

The zoning is a stack of ``Zone`` objects, each pointing at the one below
it; a step makes a new top and leaves the zones below untouched, so the
state before a step stays valid. The Python engine carries it from step to
step; ``replay`` builds it from a run's front radii and rims, the same
zones (the same doubles) the run carried. The native engine keeps the same
stack in C++ (src/engine/engine.cpp, Engine::grow_zone, retreat_zone,
release).
"""
import numpy as np


class Zone:
    """One zone: from the outer radius of the zone below it (the centre for
    the seed's) out to ``outer``.

    value: its composition (per species); grown: the step that grew it
    (0: the seed); edge: the step whose front radius is its outer radius
    (a later retreat moves it in); cut: whether a retreat set that radius.
    d_outer (per parameter) and d_value (parameter x species): their
    derivatives, or None without parameters.
    """

    __slots__ = ("outer", "value", "grown", "edge", "cut", "below", "d_outer", "d_value")

    def __init__(self, outer, value, grown, edge, cut, below, d_outer=None, d_value=None):
        self.outer, self.value, self.grown, self.edge, self.cut = outer, value, grown, edge, cut
        self.below, self.d_outer, self.d_value = below, d_outer, d_value

    @property
    def inner(self):
        """The zone's inner radius."""
        return 0.0 if self.below is None else self.below.outer

    def zones(self):
        """This zone and every zone below it, from the centre out."""
        out, z = [], self
        while z is not None:
            out.append(z)
            z = z.below
        return out[::-1]


def seed(radius, value, d_value=None):
    """The seed crystal: one zone of its composition out to its radius."""
    d_outer = None if d_value is None else np.zeros(len(d_value))
    return Zone(float(radius), value, 0, 0, False, None, d_outer, d_value)


def grow(top, step, radius, value, d_radius=None, d_value=None):
    """The crystal after a step that grew it out to radius with the composition value."""
    return Zone(radius, value, step, step, False, top, d_radius, d_value)


def retreat(top, step, radius, d_radius=None):
    """The crystal after a step that dissolved it down to radius (above 0):
    the zones wholly beyond radius are gone, the one it lies in ends there."""
    z = top
    while z.below is not None and z.below.outer >= radius:
        z = z.below
    return Zone(radius, z.value, z.grown, step, True, z.below, d_radius, z.d_value)


def _shell(top, radius, d_radius=None):
    """(sum of w, sum of value w) over the crystal between radius and its face,
    w = b^3 - a^3 per zone part [a, b], and their derivatives (None without
    d_radius)."""
    z = top
    total, content = 0.0, 0.0
    d_total = d_content = None
    if d_radius is not None:
        d_total, d_content = np.zeros(len(d_radius)), np.zeros(z.d_value.shape)
    while True:
        b = z.outer
        last = z.below is None or z.below.outer <= radius
        a = radius if last else z.below.outer
        w = (b - a) * ((b * b + a * b) + a * a)
        total = total + w
        content = content + z.value * w
        if d_radius is not None:
            da = d_radius if last else z.below.d_outer
            dw = 3.0 * ((b * b) * z.d_outer - (a * a) * da)
            d_total = d_total + dw
            d_content = d_content + (z.d_value * w + z.value[None, :] * dw[:, None])
        if last:
            return total, content, d_total, d_content
        z = z.below


def released(top, radius, d_radius=None):
    """The mean composition of the crystal between radius and its face
    (top.outer), each zone weighted by its volume there, and its derivative
    per parameter (None without d_radius): what a step that dissolves the
    crystal down to radius gives back, per volume.

    A zone part from a to b weighs b^3 - a^3, formed as (b - a)(b^2 + ab + a^2)
    (no cancellation for a thin shell); its derivative is 3 (b^2 b' - a^2 a'),
    a zone's own radii moving as the steps that set them did, and the
    dissolving step's radius as the step does.
    """
    total, content, d_total, d_content = _shell(top, radius, d_radius)
    mean = content / total
    if d_radius is None:
        return mean, None
    return mean, (d_content - mean[None, :] * d_total[:, None]) / total


def replay(front, rim, d_front=None, d_rim=None, upto=None):
    """The crystal (its top zone) after step `upto` (default: the last) of a
    run, from its front radius per step and rim per step (rim[0] the seed's),
    with the derivatives (parameter x step [x species]) when given."""
    front = np.asarray(front, dtype=float)
    rim = np.asarray(rim, dtype=float)
    sens = d_front is not None
    if sens:
        d_front = np.asarray(d_front, dtype=float)
        d_rim = np.asarray(d_rim, dtype=float)
    last = len(front) - 1 if upto is None else int(upto)
    top = seed(front[0], rim[0], d_rim[:, 0] if sens else None)
    for k in range(1, last + 1):
        r = float(front[k])
        if not np.isfinite(r):
            break
        if r > top.outer:
            top = grow(top, k, r, rim[k], d_front[:, k] if sens else None, d_rim[:, k] if sens else None)
        elif r < top.outer:
            top = retreat(top, k, r, d_front[:, k] if sens else None)
    return top


def contents(front, rim, steps):
    """The crystal's content per 4 pi (per species) after each of the
    given steps (ascending) of a run, from its front radius and rim per
    step: the zones it keeps then, each its composition times its volume
    (the seed's, plus each growing step's zone, less what each dissolving
    step took away from the zones it dissolved); and the crystal (its top
    zone, without derivatives) after the last of them."""
    front = np.asarray(front, dtype=float)
    rim = np.asarray(rim, dtype=float)
    steps = np.asarray(steps, dtype=np.intp)
    last = int(steps[-1]) if len(steps) else 0
    change = np.zeros((last + 1, rim.shape[1]))
    change[0] = rim[0] * (front[0] ** 3 / 3.0)
    # A growing step's zone spans the shell from the front before it (the face then) to its own.
    a, b = front[:last], front[1:last + 1]
    grew = np.flatnonzero(b > a)
    change[grew + 1] = rim[grew + 1] * (((b - a) * ((b * b + a * b) + a * a))[grew] / 3.0)[:, None]
    top = seed(front[0], rim[0])
    for k in range(1, last + 1):
        r = float(front[k])
        if not np.isfinite(r):
            change[k:] = np.nan
            break
        if r > top.outer:
            top = grow(top, k, r, rim[k])
        elif r < top.outer:
            change[k] = -_shell(top, r)[1] / 3.0
            top = retreat(top, k, r)
    return np.cumsum(change, axis=0)[steps], top


def table(top):
    """The zones of a crystal (its top zone) from the centre out, as arrays:
    inner and outer radius, composition (zone x species), the step that grew
    each and the step that set its outer radius, whether that radius is a
    resorption surface (a retreat stopped there and a later zone grew over
    it; the face is none), and the derivatives of the outer radius and the
    composition (parameter x zone [x species]; None without them)."""
    zones = top.zones()
    out = {
        "outer": np.array([z.outer for z in zones]),
        "value": np.array([z.value for z in zones]),
        "grown": np.array([z.grown for z in zones], dtype=np.int64),
        "edge": np.array([z.edge for z in zones], dtype=np.int64),
        "surface": np.array([z.cut for z in zones[:-1]] + [False], dtype=bool),
    }
    out["inner"] = np.concatenate([[0.0], out["outer"][:-1]])
    sens = top.d_outer is not None
    out["d_outer"] = np.array([z.d_outer for z in zones]).T if sens else None
    out["d_value"] = np.transpose(np.array([z.d_value for z in zones]), (1, 0, 2)) if sens else None
    return out
