"""Odd objects in every parameter of every function: each call returns a
result or raises a named exception; it never crashes and never writes into
its arguments."""
import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import movifront
from boundary_cases import FUNCTIONS, PARAMS, contents, valid_args

# What a bad argument may legitimately raise: binding, conversion, mapping
# reads, kernel errors, and the errors of the Python objects called.
ALLOWED = (TypeError, ValueError, IndexError, KeyError, ZeroDivisionError, OverflowError,
           BufferError, LookupError, ArithmeticError)


class Raising:
    """Refuses every conversion and item access with a LookupError."""

    def __float__(self):
        raise LookupError("float")

    def __index__(self):
        raise LookupError("index")

    def __getitem__(self, key):
        raise LookupError(key)


def arrays():
    dtypes = st.sampled_from(["f8", "f4", "i8", "i4", "u1", "?", "c16", ">f8", "O", "f2"])
    shapes = st.lists(st.integers(0, 4), min_size=0, max_size=3).map(tuple)

    def build(dtype, shape, readonly, step):
        a = np.ones(tuple(2 * s for s in shape), dtype=dtype)
        if a.ndim:
            a = a[(slice(None, None, step),) * a.ndim]
        if readonly:
            a.setflags(write=False)
        return a

    return st.builds(build, dtypes, shapes, st.booleans(), st.sampled_from([1, 2, -1]))


def result_views():
    return st.builds(lambda n, two: movifront.functionFTr(
        np.linspace(0, 1, n), 0.1, 0.2, np.ones((n, 2)), 1.0, 2.0, 0.1, 1.0,
        {"XH2O": 0.3, "Dscale": 2.0}) if two else movifront.thomas_vecteurs(
        np.zeros(n), np.ones(n), np.zeros(n), np.ones(n))[0],
        st.integers(2, 5), st.booleans())


SCALARS = st.one_of(
    st.none(), st.integers(-(2 ** 70), 2 ** 70), st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=3), st.binary(max_size=16), st.just(bytearray(16)), st.just([1.0, 2.0]),
    st.just(()), st.just(object()), st.just(Raising()), st.complex_numbers(max_magnitude=10),
    st.builds(np.float64, st.floats()), st.builds(np.int64, st.integers(-5, 5)),
)

KEYS = st.sampled_from(["Cm", "Dj", "dXdt", "Czirc", "kpl", "XH2O", "Dscale", "other"])
MAPPINGS = st.one_of(
    st.dictionaries(KEYS, st.one_of(st.floats(-5, 5), st.integers(-3, 3), st.none(), st.text(max_size=2),
                                    st.just(0.0), st.just(Raising())), max_size=8),
    st.just(Raising()), st.none(), st.just([]),
)

ODD = st.one_of(SCALARS, arrays(), result_views(), MAPPINGS)


@st.composite
def calls(draw):
    func = draw(st.sampled_from(FUNCTIONS))
    args = valid_args(func, n=draw(st.integers(0, 6)), ntr=draw(st.integers(0, 3)))
    for name in PARAMS[func]:
        if draw(st.integers(0, 3)) == 0:
            args[name] = draw(ODD)
    names = list(args)
    split = draw(st.integers(0, len(names)))
    positional = [args[k] for k in names[:split]]
    keywords = {k: args[k] for k in names[split:]}
    if draw(st.integers(0, 9)) == 0:
        keywords[draw(st.sampled_from(["bogus", names[0], names[-1]]))] = draw(SCALARS)
    if draw(st.integers(0, 9)) == 0:
        positional.append(draw(SCALARS))
    return func, positional, keywords


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(calls())
def test_odd_arguments_give_a_result_or_a_named_exception(call):
    func, positional, keywords = call
    objs = list(positional) + list(keywords.values())
    before = [contents(o) for o in objs]
    try:
        # NumPy's own warnings about the property arithmetic (a zero "Dscale",
        # say) are not the module's to report.
        with np.errstate(all="ignore"):
            result = getattr(movifront, func)(*positional, **keywords)
    except ALLOWED:
        pass
    except DeprecationWarning as e:
        # NumPy 1.25 to 2.3 deprecate converting a 1-element array to a float
        # (earlier ones accept it, later ones raise TypeError); the suite
        # turns that warning into an error, which the call must pass on.
        assert str(e).startswith("Conversion of an array with ndim > 0 to a scalar is deprecated")
    else:
        assert result is not None
    assert [contents(o) for o in objs] == before

