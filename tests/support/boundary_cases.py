"""Valid calls of the five functions, for the tests of the module boundary
(binding, conversion, hosts, odd arguments)."""
import numpy as np

PARAMS = {
    "thomas_vecteurs": ("lower", "diago", "upper", "sm"),
    "functionF": ("gamma", "ujm", "u", "R0", "Xs0", "xi", "dt", "constants"),
    "jacobianF": ("gamma", "ujm", "V", "W", "u", "R0", "Xs0", "xi", "dt", "constants"),
    "functionFTr": ("xi", "Vj", "Wj", "ujm", "Xs", "R", "dts", "Thj", "constants"),
    "derivativeFTr": ("xi", "Vj", "Wj", "DVj", "DWj", "ujm", "vjm", "Xs", "DXs", "R", "DR",
                      "dts", "Thj", "alphaj", "constants"),
}
FUNCTIONS = tuple(PARAMS)


def kind(func, param):
    """'w1'/'w2' writable and 'r1'/'r2' read-only views, 'float' or 'map'."""
    if param in ("gamma", "constants"):
        return "map"
    if func == "derivativeFTr" and param in ("xi", "ujm", "vjm"):
        return "r1" if param == "xi" else "r2"
    if param == "ujm" and func == "functionFTr":
        return "w2"
    if param in ("ujm", "u", "xi", "lower", "diago", "upper", "sm"):
        return "w1"
    return "float"


def grid(n):
    """A non-uniform grid from 0 to 1 with n points."""
    return np.array([(i / (n - 1)) ** 1.2 for i in range(n)]) if n > 1 else np.zeros(n)


def valid_args(func, n=8, ntr=3):
    """Arguments of a successful call of `func` (a dict in parameter order),
    with new arrays on every call; the property module is the suite's
    closed-form matprops (3 species)."""
    i = np.arange(n, dtype=float)
    if func == "thomas_vecteurs":
        return {"lower": 0.5 + 0.1 * i, "diago": 4.0 + np.sin(i), "upper": 0.3 - 0.05 * i,
                "sm": np.cos(i)}
    if func in ("functionF", "jacobianF"):
        args = {"gamma": {"Cm": 2.0, "Dj": 1.0, "dXdt": -3.0}, "ujm": 1.0 + 0.1 * np.sin(i),
                "V": 0.0, "W": 0.0, "u": 2.0 - 0.1 * i, "R0": 1.0, "Xs0": 0.5, "xi": grid(n),
                "dt": 0.0625, "constants": {"Czirc": 4.0, "kpl": 0.5}}
        return {p: args[p] for p in PARAMS[func]}
    k = np.arange(ntr, dtype=float)[None, :]
    args = {"xi": grid(n), "Vj": -0.3, "Wj": 0.2, "DVj": 0.7, "DWj": -0.4,
            "ujm": 2.0 + np.sin(i[:, None] + 0.7 * k),
            "vjm": np.cos(0.5 * i[:, None] * (k + 1) + 0.3), "Xs": 1.0, "DXs": 0.3, "R": 2.5,
            "DR": -0.2, "dts": 0.1, "Thj": 1.7, "alphaj": 0.9,
            "constants": {"XH2O": 0.3, "Dscale": 2.0}}
    if func == "derivativeFTr":
        for p in ("xi", "ujm", "vjm"):
            args[p].setflags(write=False)
    return {p: args[p] for p in PARAMS[func]}


def flat(result):
    """Every number of a result, for comparing two calls."""
    if isinstance(result, (tuple, list)):
        return [x for r in result for x in flat(r)]
    if isinstance(result, dict):
        return [(k, x) for k, v in result.items() for x in flat(v)]
    if isinstance(result, float):
        return [result]
    return np.asarray(result).tolist()


def contents(obj):
    """What a call must leave unchanged in an argument: the bytes of a
    buffer, the items of a dict (and the bytes of arrays in it)."""
    if isinstance(obj, dict):
        return [(k, id(v), contents(v)) for k, v in obj.items()]
    try:
        m = memoryview(obj)
    except TypeError:
        return None
    with m:
        try:
            return (m.format, m.shape, m.tobytes())
        except (NotImplementedError, ValueError):
            return (m.format, m.shape)


def same_doubles(a, b):
    """Equal element by element with the sign of zero kept; NaN matches NaN
    whatever its sign and payload, which IEEE arithmetic leaves open (the
    interpreter's own NaN changes sign once it specialises an operation)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape or not np.array_equal(a, b, equal_nan=True):
        return False
    numbers = ~np.isnan(a)
    return np.array_equal(np.signbit(a[numbers]), np.signbit(b[numbers]))
