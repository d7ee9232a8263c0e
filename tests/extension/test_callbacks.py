"""Callbacks that act while a kernel is inside them.

The property module and the solver are Python code called in the middle of
the trace kernels. Whatever they do to the objects the kernel holds (resize
an argument, clear or resize an earlier solution, rebind module globals,
call the kernels again), the call must return the results it would have
returned or raise a documented error, and must never read freed memory
(tools/sanitize.sh runs these under AddressSanitizer).
"""
import array

import numpy as np
import pytest

import movifront
from robust_cases import TRACE, Props, call, rebound, valid_args

N, NTR = 9, 3
REAL = movifront.thomas_vecteurs


def results(r):
    return [np.asarray(v).tobytes() for v in (r if isinstance(r, tuple) else (r,))]


@pytest.fixture(params=TRACE)
def func(request):
    return request.param


@pytest.fixture
def reference(func):
    with rebound(mp=Props(NTR)):
        return results(call(func, valid_args(func, N, NTR)))


class GrowingSolver:
    """Returns its solutions as `kind` objects and, at each solve, tries to
    resize the ones it returned before (a kernel still reading one must
    hold it, or have copied it)."""

    def __init__(self, kind):
        self.kind, self.given, self.refused = kind, [], 0

    def __call__(self, *system):
        for a in self.given:
            try:
                if self.kind == "array.array":
                    a.extend([7.0] * 10000)
                elif self.kind == "ndarray":
                    a.resize(10000, refcheck=False)
                else:
                    a.clear()
            except (BufferError, ValueError):
                self.refused += 1
        x, nx2 = REAL(*system)
        a = {"array.array": lambda: array.array("d", list(x)), "ndarray": lambda: np.array(x),
             "list": lambda: list(np.asarray(x))}[self.kind]()
        self.given.append(a)
        return a, nx2


@pytest.mark.parametrize("kind", ["array.array", "ndarray", "list"])
def test_earlier_solutions_resized_by_the_solver(func, reference, kind):
    solver = GrowingSolver(kind)
    with rebound(mp=Props(NTR), thomas_vecteurs=solver):
        try:
            got = results(call(func, valid_args(func, N, NTR)))
        except IndexError as e:  # a list cleared before the kernel read it all
            assert kind == "list" and func == "derivativeFTr", e
            return
    assert got == reference


class Clearing:
    """A solution item that empties its list when converted or multiplied."""

    def __init__(self, value, owner):
        self.value, self.owner = value, owner

    def __float__(self):
        self.owner.clear()
        return self.value

    def __rmul__(self, other):
        self.owner.clear()
        return other * self.value


def test_solution_emptied_by_its_own_items(func):
    def solver(*system):
        x, nx2 = REAL(*system)
        items = []
        items.extend(Clearing(float(v), items) for v in np.asarray(x))
        return items, nx2

    with rebound(mp=Props(NTR), thomas_vecteurs=solver):
        with pytest.raises(IndexError, match="list index out of range"):
            call(func, valid_args(func, N, NTR))


class Resizer(Props):
    """Tries to resize the argument arrays while the kernel holds them."""

    def __init__(self, ntr, targets):
        super().__init__(ntr)
        self.targets, self.refused = targets, 0

    def Kdd(self, T):
        for a in self.targets:
            try:
                a.extend([0.5] * 1000)
            except BufferError:
                self.refused += 1
        return super().Kdd(T)


def test_arguments_cannot_be_resized_during_the_call(func, reference):
    args = valid_args(func, N, NTR)
    args["xi"] = array.array("d", args["xi"].tolist())
    props = Resizer(NTR, [args["xi"]])
    with rebound(mp=props):
        got = results(call(func, args))
    assert props.refused == 1
    assert got == reference
    args["xi"].append(1.0)  # and released afterwards


def test_kernel_called_again_from_inside_its_solver(func, reference):
    depth = []

    def solver(*system):
        if len(depth) < 2:
            depth.append(1)
            try:
                assert results(call(func, valid_args(func, N, NTR))) == reference
            finally:
                depth.pop()
        return REAL(*system)

    with rebound(mp=Props(NTR), thomas_vecteurs=solver):
        assert results(call(func, valid_args(func, N, NTR))) == reference


def test_globals_rebound_by_a_callback_take_effect_at_their_next_use(func):
    """The solver removes itself after the first species: the second
    species' look-up finds no thomas_vecteurs."""

    def solver(*system):
        del movifront.thomas_vecteurs
        return REAL(*system)

    with rebound(mp=Props(NTR), thomas_vecteurs=solver):
        with pytest.raises(NameError, match="name 'thomas_vecteurs' is not defined"):
            call(func, valid_args(func, N, NTR))


def test_constants_emptied_by_the_property_module(func):
    args = valid_args(func, N, NTR)
    constants = args["constants"]

    class Emptying(Props):
        def TraceDiff(self, T, x):
            constants.clear()
            return super().TraceDiff(T, x)

    with rebound(mp=Emptying(NTR)):
        with pytest.raises(KeyError, match="Dscale"):
            call(func, args)
