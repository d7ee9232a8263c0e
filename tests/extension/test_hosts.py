"""What the trace kernels' host does with the solver's result, and the
traceback entry every function adds to an exception passing through it."""
import traceback

import numpy as np
import pytest

import movifront
from boundary_cases import FUNCTIONS, PARAMS, valid_args

TRACE = ("functionFTr", "derivativeFTr")
OOB0 = "Out of bounds on buffer access (axis 0)"


def run(func, **changes):
    args = valid_args(func)
    args.update(changes)
    return getattr(movifront, func)(*args.values())


def bits(result):
    return [np.asarray(r).tobytes() for r in (result if isinstance(result, tuple) else (result,))]


def with_solver(monkeypatch, reshape):
    """Installs a solver that calls the module's own and passes its result
    through `reshape`."""
    own = movifront.thomas_vecteurs
    monkeypatch.setattr(movifront, "thomas_vecteurs", lambda *a: reshape(own(*a)))


@pytest.mark.parametrize("func", TRACE)
class TestSolverResult:
    @pytest.mark.parametrize("reshape", [
        lambda r: list(r),
        lambda r: (x for x in r),
        lambda r: (list(r[0]), r[1]),
        lambda r: (np.array(r[0]), None),
        lambda r: (tuple(r[0]) + (7.0,), r[1]),
    ], ids=["list", "generator", "first a list", "first an array", "first longer"])
    def test_any_pair_serves(self, func, monkeypatch, reshape):
        expected = bits(run(func))
        with_solver(monkeypatch, reshape)
        assert bits(run(func)) == expected

    @pytest.mark.parametrize("reshape, error", [
        (lambda r: iter((r[0], r[1], r[1])), (ValueError, "too many values to unpack (expected 2)")),
        (lambda r: iter((r[0],)), (ValueError, "need more than 1 value to unpack")),
        (lambda r: iter(()), (ValueError, "need more than 0 values to unpack")),
        (lambda r: 2.5, (TypeError, "cannot unpack non-iterable float object")),
        (lambda r: None, (TypeError, "cannot unpack non-iterable NoneType object")),
        (lambda r: (float(x) for x in [1.0, "two"]), (ValueError, "could not convert string to float: 'two'")),
        (lambda r: (list(r[0])[:-1], r[1]), (IndexError, "list index out of range")),
        (lambda r: (r[0][:-1], r[1]), (IndexError, OOB0)),
        (lambda r: (np.asarray(r[0])[:-1], r[1]),
         (IndexError, "index 7 is out of bounds for axis 0 with size 7")),  # n = 8
    ], ids=["three", "one", "none", "float", "None", "iteration fails", "short list", "short view",
            "short array"])
    def test_refused_pairs(self, func, monkeypatch, reshape, error):
        with_solver(monkeypatch, reshape)
        with pytest.raises(error[0]) as info:
            run(func)
        assert str(info.value) == error[1]


@pytest.mark.parametrize("func, text", [
    ("functionFTr", "must be real number, not NoneType"),
    # the first use of an item there is the product coefficient * item
    ("derivativeFTr", "unsupported operand type(s) for *: 'float' and 'NoneType'"),
])
def test_items_that_are_not_numbers(monkeypatch, func, text):
    with_solver(monkeypatch, lambda r: ([None] * len(r[0]), r[1]))
    with pytest.raises(TypeError) as info:
        run(func)
    assert str(info.value) == text


class Num:
    """A number that is not a float: multiplication by a float reaches
    __rmul__, conversion reaches __float__."""

    def __init__(self, v, log):
        self.v, self.log = v, log

    def __float__(self):
        self.log.append("float")
        return self.v

    def __rmul__(self, other):
        assert type(other) is float
        self.log.append("rmul")
        return other * self.v


@pytest.mark.parametrize("func, products", [("functionFTr", False), ("derivativeFTr", True)])
def test_items_are_read_as_python_numbers(monkeypatch, func, products):
    expected = bits(run(func))
    log = []
    with_solver(monkeypatch, lambda r: ([Num(x, log) for x in r[0]], r[1]))
    assert bits(run(func)) == expected
    assert ("rmul" in log) == products and "float" in log


@pytest.mark.parametrize("func", FUNCTIONS)
def test_traceback_entry_names_the_function(func, monkeypatch):
    # A binding error, and an error raised by Python code the kernel called.
    with pytest.raises(TypeError) as info:
        getattr(movifront, func)()
    assert traceback.extract_tb(info.tb)[-1].name == f"movifront.{func}"

    class Np:
        def __getattr__(self, name):
            raise LookupError("no numpy today")

    monkeypatch.setattr(movifront, "np", Np())
    with pytest.raises(LookupError) as info:
        getattr(movifront, func)(*valid_args(func).values())
    names = [f.name for f in traceback.extract_tb(info.tb)]
    assert names[-2:] == [f"movifront.{func}", "__getattr__"]
