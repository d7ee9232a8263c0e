"""What every figure of the package shares: a matplotlib Figure drawn
straight onto an Agg canvas, units as a paper writes them, readable log
ticks, a second temperature axis in degrees Celsius.

The figures are cheap by construction: no pyplot (its figure manager and
backend machinery are not needed to write a PNG), one Figure object reused
for every figure of a command, fixed margins in inches instead of
tight_layout (which lays every tick label out several times over), plain
number tick labels instead of mathtext, and long step curves as lines
rather than patches. matplotlib is imported when the first figure is
drawn, never before.
"""
import numpy as np

KELVIN_AT_0C = 273.15

_SUPERSCRIPTS = str.maketrans("0123456789-", "⁰¹²³⁴⁵⁶⁷⁸⁹⁻")


def pretty_unit(unit):
    """A unit as a figure writes it: um as µm, m^2/s as m²/s; "" for "1" (a pure number)."""
    unit = str(unit or "")
    if unit == "1":
        return ""
    out = []
    for part in unit.replace("um", "µm").split("^"):
        if out:
            digits = len(part) - len(part.lstrip("-0123456789"))
            part = part[:digits].translate(_SUPERSCRIPTS) + part[digits:]
        out.append(part)
    return "".join(out)


def with_unit(label, unit):
    """"label (unit)", or the label alone for a pure number."""
    u = pretty_unit(unit)
    return "%s (%s)" % (label, u) if u else label


def concentration_label(what, unit):
    """An axis label for concentrations in the unit of a Dataset variable
    ("1" is relative to the initial melt)."""
    u = pretty_unit(unit)
    return "%s (%s)" % (what, u) if u else "%s (relative to the initial melt)" % what


def per_unit(unit):
    """" per K" for a parameter's unit, "" for a pure number."""
    u = pretty_unit(unit)
    return " per %s" % u if u else ""


class Canvas:
    """One matplotlib Figure on an Agg canvas, cleared and resized for each
    figure a command draws (pyplot is never imported)."""

    def __init__(self):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        self.figure = Figure()
        FigureCanvasAgg(self.figure)

    def new(self, width, height, margins=(0.8, 0.3, 0.55, 0.5)):
        """The figure, empty, width x height inches, with margins (left,
        right, bottom, top) in inches around its subplots."""
        fig = self.figure
        fig.clear()
        fig.set_size_inches(width, height)
        left, right, bottom, top = margins
        fig.subplots_adjust(left=left / width, right=1.0 - right / width, bottom=bottom / height,
                            top=1.0 - top / height)
        return fig

    def save(self, path, dpi):
        # zlib's fastest level: the same pixels in files some 15 % larger,
        # about 40 ms less than the default level (6) for a run's three
        # figures (of some 0.55 s).
        self.figure.savefig(path, dpi=dpi, pil_kwargs={"compress_level": 1})
        return path


def canvas(reuse=None):
    """reuse if given (a Canvas), else a new one."""
    return reuse if reuse is not None else Canvas()


def readable_log(axis, values):
    """A log scale on axis ("x" or "y" of an Axes, as axes.yaxis) with plain
    number labels (0.2, 0.5, 1, 2, 5, never 4x10^0) at 1, 2 and 5 times the
    powers of ten, or at every integer multiple over less than a decade;
    unlabelled minor ticks. Values that are not all positive keep a linear
    scale, so a run gone wrong shows as it is. Returns whether it is log."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    v = np.asarray(values, dtype=float)
    v = v[np.isfinite(v)]
    if not (v.size and np.all(v > 0)):
        return False
    axes = axis.axes
    (axes.set_yscale if axis is axes.yaxis else axes.set_xscale)("log")
    decades = np.log10(v.max() / v.min())
    subs = (1.0,) if decades >= 4 else (1.0, 2.0, 5.0) if decades >= 0.7 else tuple(np.arange(1.0, 10.0))
    axis.set_major_locator(LogLocator(base=10.0, subs=subs))
    axis.set_major_formatter(FuncFormatter(lambda x, _: np.format_float_positional(float("%.3g" % x), trim="-")))
    axis.set_minor_locator(LogLocator(base=10.0, subs=tuple(np.arange(2.0, 10.0))))
    axis.set_minor_formatter(NullFormatter())
    return True


def title(axes, text, y=1.0, **kwargs):
    """The axes' title at a fixed height (in axes fractions): matplotlib
    otherwise places it above every decoration of the axes, measuring each
    tick label of the top axis on every draw."""
    return axes.set_title(text, y=y, **kwargs)


def celsius_axis(axes, which="y"):
    """A second axis in degrees Celsius beside a temperature axis in kelvin."""
    functions = (lambda K: K - KELVIN_AT_0C, lambda C: C + KELVIN_AT_0C)
    if which == "y":
        second = axes.secondary_yaxis("right", functions=functions)
        second.set_ylabel("T (°C)")
    else:
        second = axes.secondary_xaxis("top", functions=functions)
        second.set_xlabel("T (°C)")
    return second


def legend_outside(axes, handles=None, labels=None, title=None, ncol=1):
    """A legend to the right of the axes, outside the data (the figure's
    margins leave room for it)."""
    kwargs = {"loc": "upper left", "bbox_to_anchor": (1.02, 1.0), "borderaxespad": 0.0, "frameon": False,
              "fontsize": "small", "ncol": ncol, "title": title}
    if handles is not None:
        return axes.legend(handles, labels, **kwargs)
    return axes.legend(**kwargs)
