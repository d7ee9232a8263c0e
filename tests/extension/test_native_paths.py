"""The module's own work next to the calls through Python.

While np is NumPy, np.zeros NumPy's own and thomas_vecteurs the module's own,
the kernels keep their local arrays (and the trace kernels their systems and
solves) in their own storage. Any rebound global takes the path through
Python. Both must give the same bits, the same exceptions with the same
traceback entries, and every spy must see its calls.
"""
import traceback
import types
import weakref

import numpy
import pytest

import movifront
from trace_support import CONSTANTS, STEP, Fixed, Props, dtr_call, ftr_call, grid, profiles

N, NTR = 9, 3


class Lying(numpy.ndarray):
    """An array whose np.shape differs from the buffer it exports."""

    def __new__(cls, data, shape):
        obj = numpy.asarray(data, dtype=float).view(cls)
        obj.told = shape
        return obj

    def __array_finalize__(self, obj):
        self.told = getattr(obj, "told", None)

    @property
    def shape(self):
        return self.told


def main_args(xi=None, u=None):
    xi = grid(N) if xi is None else xi
    ujm = 1.0 + 0.1 * numpy.arange(len(xi) if u is not None else N)
    u = ujm * 1.01 if u is None else u
    gamma = {"Cm": 0.5, "Dj": 0.8, "dXdt": 0.02}
    consts = {"Czirc": 0.1, "kpl": 0.3}
    return gamma, ujm, u, 2.0, 1.0, xi, 0.05, consts


def thomas_call(lower, diago, upper, sm):
    return lambda: movifront.thomas_vecteurs(lower, diago, upper, sm)


def functionF_call(**kw):
    return lambda: movifront.functionF(*main_args(**kw))


def jacobianF_call(**kw):
    g, ujm, u, R0, Xs0, xi, dt, c = main_args(**kw)
    return lambda: movifront.jacobianF(g, ujm, 0.0, 0.0, u, R0, Xs0, xi, dt, c)


def pivot_props(ntr, k=-1):
    """Species k (default the last) gets diagonal[0] = 0 when Vj = 0: D = 0 for it."""
    D = numpy.arange(1.0, ntr + 1.0)
    D[k] = 0.0
    return Fixed(D=D, DD=numpy.ones(ntr), kt=numpy.full(ntr, 0.2), Dkt=numpy.ones(ntr))


def _case(name):
    """(call, property module or None) of one case."""
    xi, (ujm, vjm) = grid(N), profiles(N, NTR)
    ones = numpy.ones(N)
    cases = {
        "thomas": (thomas_call(ones, 2 + ones, ones, numpy.arange(N, dtype=float)), None),
        "thomas two rows": (thomas_call(ones[:2], 2 + ones[:2], ones[:1], ones[:2]), None),
        "thomas one row": (thomas_call(ones[:1], 2 + ones[:1], ones[:0], ones[:1]), None),
        "thomas no rows": (thomas_call(None, None, None, None), None),
        "thomas zero pivot": (thomas_call(ones, ones * 0, ones, ones), None),
        "thomas short lower": (thomas_call(ones[:3], ones, ones, ones), None),
        "functionF": (functionF_call(), None),
        "functionF two nodes": (functionF_call(xi=grid(2)), None),
        "functionF one node": (functionF_call(xi=grid(1)), None),
        "functionF negative shape": (functionF_call(xi=Lying(xi, (-3,))), None),
        "functionF shape beyond xi": (functionF_call(xi=Lying(xi, (N + 2,))), None),
        "functionF zero spacing": (functionF_call(xi=numpy.array([0, .2, .2, .6, 1.])), None),
        "jacobianF": (jacobianF_call(), None),
        "jacobianF negative shape": (jacobianF_call(xi=Lying(xi, (-1,))), None),
        "jacobianF shape beyond xi": (jacobianF_call(xi=Lying(xi, (N + 1,))), None),
        "functionFTr": (ftr_call(xi, ujm), Props(NTR)),
        "functionFTr two nodes": (ftr_call(grid(2), ujm[:0]), Props(NTR)),
        "functionFTr one node told, five held": (ftr_call(Lying(grid(5), (1,)), ujm), Props(NTR)),
        "functionFTr shape beyond xi": (ftr_call(Lying(xi, (N + 1,)), ujm), Props(NTR)),
        "functionFTr zero spacing": (ftr_call(numpy.array([0, .2, .2, .6, 1.]), ujm), Props(NTR)),
        "functionFTr ujm short": (ftr_call(xi, ujm[:N - 2]), Props(NTR)),
        "functionFTr zero pivot": (ftr_call(xi, ujm, Vj=0.0), pivot_props(NTR)),
        "functionFTr short Kdd": (ftr_call(xi, ujm), Fixed(D=numpy.ones(NTR), kt=numpy.ones(2))),
        "derivativeFTr": (dtr_call(xi, ujm, vjm), Props(NTR)),
        "derivativeFTr two nodes": (dtr_call(grid(2), ujm[:0], vjm[:0]), Props(NTR)),
        "derivativeFTr one node told, five held": (
            dtr_call(Lying(grid(5), (1,)), ujm, vjm), Props(NTR)),
        "derivativeFTr zero spacing": (
            dtr_call(numpy.array([0, .2, .6, .6, 1.]), ujm, vjm), Props(NTR)),
        "derivativeFTr vjm short of a column": (dtr_call(xi, ujm, vjm[:, :2]), Props(NTR)),
        "derivativeFTr zero pivot": (dtr_call(xi, ujm, vjm, Vj=0.0), pivot_props(NTR)),
        # The own storage runs species two at a time (the last of an odd
        # count alone) up to 256 rows, one at a time above.
        "derivativeFTr one species": (dtr_call(xi, *profiles(N, 1)), Props(1)),
        "derivativeFTr two species": (dtr_call(xi, *profiles(N, 2)), Props(2)),
        "derivativeFTr seven species": (dtr_call(xi, *profiles(N, 7)), Props(7)),
        "derivativeFTr 300 nodes": (dtr_call(grid(300), *profiles(300, NTR)), Props(NTR)),
        "derivativeFTr zero pivot, first of a pair": (
            dtr_call(xi, ujm, vjm, Vj=0.0), pivot_props(NTR, 0)),
        "derivativeFTr zero pivot, second of a pair": (
            dtr_call(xi, ujm, vjm, Vj=0.0), pivot_props(NTR, 1)),
    }
    return cases[name]


CASES = [
    "thomas", "thomas two rows", "thomas one row", "thomas no rows", "thomas zero pivot",
    "thomas short lower", "functionF", "functionF two nodes", "functionF one node",
    "functionF negative shape", "functionF shape beyond xi", "functionF zero spacing", "jacobianF",
    "jacobianF negative shape", "jacobianF shape beyond xi", "functionFTr", "functionFTr two nodes",
    "functionFTr one node told, five held", "functionFTr shape beyond xi",
    "functionFTr zero spacing", "functionFTr ujm short", "functionFTr zero pivot",
    "functionFTr short Kdd", "derivativeFTr", "derivativeFTr two nodes",
    "derivativeFTr one node told, five held", "derivativeFTr zero spacing",
    "derivativeFTr vjm short of a column", "derivativeFTr zero pivot",
    "derivativeFTr one species", "derivativeFTr two species", "derivativeFTr seven species",
    "derivativeFTr 300 nodes", "derivativeFTr zero pivot, first of a pair",
    "derivativeFTr zero pivot, second of a pair",
]


def outcome(call):
    """Bytes of every array and float returned, or the exception's type,
    text and the traceback entries below this frame (name, file, line)."""
    try:
        r = call()
    except Exception as e:  # noqa: BLE001 - compared by the caller
        entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(e.__traceback__)[1:]]
        return ("raised", type(e), str(e), entries)
    items = r if isinstance(r, tuple) else (r,)
    out = []
    for item in items:
        if isinstance(item, dict):
            out.append(sorted((k, numpy.asarray(v).tobytes()) for k, v in item.items()))
        elif isinstance(item, float):
            out.append(numpy.float64(item).tobytes())
        else:
            out.append((type(item).__name__, numpy.asarray(item).shape, numpy.asarray(item).tobytes()))
    return ("returned", out)


def own_entries(result):
    """The outcome with only the module's traceback entries (a Python wrapper
    adds a frame of its own)."""
    if result[0] != "raised":
        return result
    return result[:3] + ([e for e in result[3] if e[0].startswith("movifront.")],)


def forwarding_np():
    """A module that is not NumPy, holding NumPy's own zeros and shape."""
    m = types.ModuleType("np")
    m.zeros, m.shape = numpy.zeros, numpy.shape
    return m


PATHS = ["np another module", "np.zeros wrapped", "thomas_vecteurs wrapped"]


def rebind(monkeypatch, path):
    if path == "np another module":
        monkeypatch.setattr(movifront, "np", forwarding_np())
    elif path == "np.zeros wrapped":
        zeros = numpy.zeros
        monkeypatch.setattr(numpy, "zeros", lambda shape: zeros(shape))
    else:
        own = movifront.thomas_vecteurs
        monkeypatch.setattr(movifront, "thomas_vecteurs", lambda *a: own(*a))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", CASES)
def test_every_path_gives_the_same_outcome(monkeypatch, name, path):
    call, props = _case(name)
    if props is not None:
        monkeypatch.setattr(movifront, "mp", props)
    own = outcome(call)
    rebind(monkeypatch, path)
    other = outcome(call)
    if path == "np another module":
        assert other == own
    else:  # the wrapper's own frame aside
        assert own_entries(other) == own_entries(own)


@pytest.mark.parametrize("func", ["functionFTr", "derivativeFTr"])
def test_solver_failure_met_by_the_kernel_reads_as_the_solver_call(monkeypatch, func):
    xi, (ujm, vjm) = grid(N), profiles(N, NTR)
    monkeypatch.setattr(movifront, "mp", pivot_props(NTR))
    call = ftr_call(xi, ujm, Vj=0.0) if func == "functionFTr" else dtr_call(xi, ujm, vjm, Vj=0.0)
    kind, etype, text, entries = outcome(call)
    assert (kind, etype, text) == ("raised", ZeroDivisionError, "float division")
    assert [e[0] for e in entries] == ["<lambda>", "movifront." + func, "movifront.thomas_vecteurs"]
    # The solver's entry is the one a direct call of thomas_vecteurs adds.
    ones = numpy.ones(3)
    direct = outcome(thomas_call(ones, ones * 0, ones, ones))
    assert entries[-1] == direct[3][-1]


class TestRebindingDuringTheCall:
    """A property function rebinding a global: its next use sees the new one."""

    def props_rebinding(self, name, value):
        props = Props(NTR)
        original = getattr(props, name)

        def rebinding(*args):
            setattr(movifront, *value) if isinstance(value, tuple) else value()
            return original(*args)

        setattr(props, name, rebinding)
        return props

    @pytest.mark.parametrize("func, prop", [
        ("functionFTr", "TraceDiff"), ("functionFTr", "Kdd"),
        ("derivativeFTr", "TraceDiff"), ("derivativeFTr", "DKdd")])
    def test_solver_spy_installed_by_a_property_function_sees_every_solve(self, monkeypatch, func, prop):
        xi, (ujm, vjm) = grid(N), profiles(N, NTR)
        call = ftr_call(xi, ujm) if func == "functionFTr" else dtr_call(xi, ujm, vjm)
        monkeypatch.setattr(movifront, "mp", Props(NTR))
        expected = outcome(call)
        own = movifront.thomas_vecteurs
        seen = []

        def spy(*args):
            seen.append(tuple(numpy.array(a) for a in args))
            return own(*args)

        monkeypatch.setattr(movifront, "mp", self.props_rebinding(prop, ("thomas_vecteurs", spy)))
        assert outcome(call) == expected
        assert len(seen) == NTR * (1 if func == "functionFTr" else 2)

    @pytest.mark.parametrize("func", ["functionFTr", "derivativeFTr"])
    def test_np_spy_installed_by_kdd_gets_every_later_zeros(self, monkeypatch, func):
        xi, (ujm, vjm) = grid(N), profiles(N, NTR)
        call = ftr_call(xi, ujm) if func == "functionFTr" else dtr_call(xi, ujm, vjm)
        monkeypatch.setattr(movifront, "mp", Props(NTR))
        expected = outcome(call)
        shapes = []

        def zeros(shape):
            shapes.append(shape)
            return numpy.zeros(shape)

        spy_np = types.SimpleNamespace(zeros=zeros, shape=numpy.shape)
        monkeypatch.setattr(movifront, "mp", self.props_rebinding("Kdd", ("np", spy_np)))
        assert outcome(call) == expected
        # faces, then per species (four arrays and) the solver's cp, dp, x per solve
        if func == "functionFTr":
            assert shapes == [N] * 2 + ([N] * 4 + [N - 1, N, N]) * NTR
        else:
            assert shapes == [N] * 12 + [N - 1, N, N] * 2 * NTR

    @pytest.mark.parametrize("func", ["functionFTr", "derivativeFTr"])
    def test_originals_restored_by_a_property_function_serve_the_rest(self, monkeypatch, func):
        xi, (ujm, vjm) = grid(N), profiles(N, NTR)
        call = ftr_call(xi, ujm) if func == "functionFTr" else dtr_call(xi, ujm, vjm)
        monkeypatch.setattr(movifront, "mp", Props(NTR))
        expected = outcome(call)
        own_np, own_solver = movifront.np, movifront.thomas_vecteurs
        log = []
        spy_np = types.SimpleNamespace(zeros=lambda s: log.append(s) or numpy.zeros(s),
                                       shape=numpy.shape)
        monkeypatch.setattr(movifront, "np", spy_np)
        monkeypatch.setattr(movifront, "thomas_vecteurs", lambda *a: log.append("solve"))

        def restore():
            movifront.np, movifront.thomas_vecteurs = own_np, own_solver

        monkeypatch.setattr(movifront, "mp", self.props_rebinding("TraceDiff", restore))
        assert outcome(call) == expected
        assert log == [(N, NTR)] * (1 if func == "functionFTr" else 2)


def test_slow_path_lets_each_species_arrays_go(monkeypatch):
    """Through Python, a species' four arrays and solution go once the next
    species has replaced them: the live arrays do not grow with ntr."""
    ntr = 40
    n = N
    made = []
    counts = []

    def zeros(shape):
        a = numpy.zeros(shape)
        if shape == n:
            made.append(weakref.ref(a))
        return a

    own = movifront.thomas_vecteurs

    def solver(*args):
        counts.append(sum(r() is not None for r in made))
        return own(*args)

    xi, (ujm, _) = grid(n), profiles(n, ntr)
    monkeypatch.setattr(movifront, "mp", Props(ntr))
    expected = outcome(ftr_call(xi, ujm))
    monkeypatch.setattr(movifront, "np", types.SimpleNamespace(zeros=zeros, shape=numpy.shape))
    monkeypatch.setattr(movifront, "thomas_vecteurs", solver)
    assert outcome(ftr_call(xi, ujm)) == expected
    # two faces, this species' four arrays and the previous solution
    assert len(counts) == ntr and max(counts) == 7


def strided(a):
    wide = numpy.full(2 * len(a), numpy.nan)
    wide[::2] = a
    return wide[::2]


MAIN = {"functionF": functionF_call, "jacobianF": jacobianF_call}


@pytest.mark.parametrize("func", MAIN)
@pytest.mark.parametrize("n", [9, 80])
def test_strided_inputs_give_the_bits_of_contiguous_ones(func, n):
    """Contiguous inputs may run the rows over plain pointers, strided ones
    never do: both give the same bits, and the same zero-spacing failure."""
    xi = grid(n)
    u = 1.0 + 0.01 * numpy.arange(n)
    assert outcome(MAIN[func](xi=xi, u=u)) == outcome(MAIN[func](xi=strided(xi), u=strided(u)))
    xi[n // 2] = xi[n // 2 + 1]
    contiguous = outcome(MAIN[func](xi=xi, u=u))
    assert contiguous[:3] == ("raised", ZeroDivisionError, "float division")
    assert contiguous == outcome(MAIN[func](xi=strided(xi), u=strided(u)))


@pytest.mark.parametrize("func", MAIN)
@pytest.mark.parametrize("share", ["results", "faces and results"])
def test_arrays_sharing_memory_are_written_row_by_row(monkeypatch, func, share):
    """np.zeros handing out overlapping arrays: each row still reads what the
    rows before it stored, whether xi is contiguous or strided."""
    n = 80
    faces = 2 if func == "functionF" else 27  # jacobianF makes its faces last

    def run(xi):
        pool = numpy.zeros(4 * n)
        made = []

        def zeros(count):
            made.append(count)
            if share == "results" and (len(made) <= 2 if faces == 2 else len(made) > 25):
                return numpy.zeros(count)  # the faces keep arrays of their own
            return pool[len(made) % 2:][:count]  # overlapping, shifted by one

        monkeypatch.setattr(movifront, "np", types.SimpleNamespace(zeros=zeros, shape=numpy.shape))
        return outcome(MAIN[func](xi=xi, u=1.0 + 0.01 * numpy.arange(n)))

    xi = grid(n)
    assert run(xi) == run(strided(xi))
