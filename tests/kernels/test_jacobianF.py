"""jacobianF: derivatives of functionF's six results.

The six dicts map derivative keys to d(result)/d(input): "1Cm", "1Dj", "1dX"
(gamma's Cm, Dj, dXdt), "2ujm" (ujm[i] of the same row, sm only), "5u"
(u[1]), "6R" (R0) and "6Xs" (Xs0).
"""
import struct
import types

import numpy as np
import pytest

import movifront

OOB = "Out of bounds on buffer access (axis 0)"
ZDIV = "float division"

ARRAY_KEYS = ["1Cm", "1Dj", "1dX", "5u", "6R", "6Xs"]
SM_KEYS = ["1Cm", "1Dj", "1dX", "2ujm", "5u", "6R", "6Xs"]
DFV_KEYS = ["1Cm", "1Dj", "5u", "6R", "6Xs"]
DFW_KEYS = ["1dX", "6R"]


def arr(*values):
    return np.array(values, dtype=np.float64)


def example():
    """The step used as the worked example: Vk = -4, Wk = 1, R = 1.0625, Xs = 0.25."""
    return dict(
        gamma={"Cm": 2.0, "Dj": 1.0, "dXdt": -3.0},
        ujm=arr(0, 1, 1, 0),
        u=arr(2, 1, 0, 0),
        R0=1.0,
        Xs0=0.5,
        xi=arr(0, 0.25, 0.5, 1),
        dt=0.0625,
        constants={"Czirc": 4.0, "kpl": 0.5},
    )


def random_case(seed, n):
    rng = np.random.default_rng(seed)
    inner = np.sort(rng.uniform(0.05, 0.95, n - 2))
    return dict(
        gamma={"Cm": rng.uniform(1, 2), "Dj": rng.uniform(0.5, 2), "dXdt": rng.uniform(-3, 3)},
        ujm=rng.uniform(0, 2, n),
        u=rng.uniform(0, 2, n),
        R0=rng.uniform(1, 2),
        Xs0=rng.uniform(0.2, 0.8),
        xi=np.concatenate(([0.0], inner, [1.0])),
        dt=rng.uniform(0.01, 0.2),
        constants={"Czirc": rng.uniform(3, 4), "kpl": rng.uniform(0, 1)},
    )


def jac(c, V=0.0, W=0.0):
    return movifront.jacobianF(c["gamma"], c["ujm"], V, W, c["u"], c["R0"], c["Xs0"], c["xi"],
                               c["dt"], c["constants"])


def fun(c):
    Vk, Wk, upper, lower, diagonal, sm = movifront.functionF(
        c["gamma"], c["ujm"], c["u"], c["R0"], c["Xs0"], c["xi"], c["dt"], c["constants"])
    return [np.float64(Vk), np.float64(Wk)] + [np.array(a) for a in (upper, lower, diagonal, sm)]


def bits(res):
    """Every double of a result, bit for bit (so signed zeros count)."""
    out = []
    for d in res:
        for k, v in d.items():
            vals = [v] if isinstance(v, float) else list(v)
            out.append((k, struct.pack(f"{len(vals)}d", *vals)))
    return out


def with_(c, **changes):
    """A copy of case c with top-level entries, gamma or constants keys replaced."""
    c = {k: (dict(v) if isinstance(v, dict) else v.copy() if isinstance(v, np.ndarray) else v)
         for k, v in c.items()}
    for k, v in changes.items():
        if k in c["gamma"]:
            c["gamma"][k] = v
        elif k in c["constants"]:
            c["constants"][k] = v
        else:
            c[k] = v
    return c


# --- worked example --------------------------------------------------------

def test_worked_example():
    DFV, DFW, up, lo, di, sm = jac(example())
    assert DFV == {"1Cm": -6.0, "1Dj": -4.0, "5u": 4.0, "6R": 8.0, "6Xs": -8.0}
    assert DFW == {"1dX": -0.3333333333333333, "6R": -2.0}
    assert up["1Cm"].tolist() == [0, -0.10085678100585938, -0.0346527099609375, 0]
    assert lo["1Dj"].tolist() == [0, 0.02176666259765625, 0.10239410400390625, -1]
    assert di["1Dj"].tolist() == [0, -0.1336669921875, -0.2927398681640625, 1.0625]
    assert sm["1Cm"].tolist() == [1, -0.022613525390625, -0.12095260620117188, 0]
    assert sm["6R"].tolist() == [0, -0.167022705078125, -0.3375663757324219, 0]
    assert sm["2ujm"].tolist() == [0, -0.0747833251953125, -0.1750316619873047, 0]
    # The full chain rule through t10, the cell sum and the last row's h
    # (confirmed by the central differences below, "example" case).
    assert di["6R"].tolist() == [0, -0.47589111328125, -0.5873336791992188, -0.3125]


def test_2ujm_is_the_cell_term_of_functionF():
    # With ujm[1] = ujm[2] = 1, sm[i] of functionF is exactly the cell term.
    c = example()
    assert jac(c)[5]["2ujm"].tolist()[1:3] == fun(c)[5].tolist()[1:3]


# --- central differences of functionF -------------------------------------

PERTURB = {"1Cm": ("gamma", "Cm"), "1Dj": ("gamma", "Dj"), "1dX": ("gamma", "dXdt"),
           "5u": ("u", 1), "6R": ("R0", None), "6Xs": ("Xs0", None)}


def shifted(c, key, delta):
    where, item = PERTURB[key]
    c = with_(c)
    if where == "gamma":
        c["gamma"][item] += delta
    elif where == "u":
        c["u"][item] += delta
    else:
        c[where] += delta
    return c


def central(c, key):
    where, item = PERTURB[key]
    x = c[where][item] if item is not None else c[where]
    eps = 1e-6 * max(1.0, abs(x))
    plus, minus = fun(shifted(c, key, eps)), fun(shifted(c, key, -eps))
    return [(p - m) / (2 * eps) for p, m in zip(plus, minus)]


def assert_close(fd, an, what):
    fd, an = np.asarray(fd), np.asarray(an)
    scale = 1.0 + np.max(np.abs(an))
    assert np.all(np.abs(fd - an) <= 1e-6 * scale), (what, fd, an)


CASES = {"example": example, "n2": lambda: random_case(11, 2), "n3": lambda: random_case(12, 3),
         "n7": lambda: random_case(13, 7), "n12": lambda: random_case(14, 12)}


@pytest.mark.parametrize("key", ARRAY_KEYS)
@pytest.mark.parametrize("case", list(CASES))
def test_matches_central_differences(case, key):
    c = CASES[case]()
    DFV, DFW, up, lo, di, sm = jac(c)
    dVk, dWk, dup, dlo, ddi, dsm = central(c, key)
    # A key missing from DFV or DFW is one the velocity does not depend on.
    assert_close(dVk, DFV.get(key, 0.0), (case, key, "DFV"))
    assert_close(dWk, DFW.get(key, 0.0), (case, key, "DFW"))
    assert_close(dup, up[key], (case, key, "DFAupper"))
    assert_close(dlo, lo[key], (case, key, "DFAlower"))
    assert_close(ddi, di[key], (case, key, "DFAdiago"))
    assert_close(dsm, sm[key], (case, key, "DFsm"))


@pytest.mark.parametrize("case", ["example", "n3", "n7"])
def test_2ujm_matches_central_differences(case):
    c = CASES[case]()
    d2 = jac(c)[5]["2ujm"]
    n = len(c["xi"])
    for i in range(n):
        eps = 1e-6 * max(1.0, abs(c["ujm"][i]))
        plus, minus = with_(c), with_(c)
        plus["ujm"][i] += eps
        minus["ujm"][i] -= eps
        dsm = (fun(plus)[5] - fun(minus)[5]) / (2 * eps)
        expected = np.zeros(n)
        expected[i] = d2[i]
        assert_close(dsm, expected, (case, i))


# --- shape of the result -----------------------------------------------------

def test_keys_order_and_types():
    c = random_case(3, 5)
    res = jac(c)
    assert type(res) is tuple and len(res) == 6
    DFV, DFW, up, lo, di, sm = res
    assert list(DFV) == DFV_KEYS and list(DFW) == DFW_KEYS
    assert all(type(v) is float for v in [*DFV.values(), *DFW.values()])
    assert list(up) == list(lo) == list(di) == ARRAY_KEYS and list(sm) == SM_KEYS
    arrays = [a for d in (up, lo, di, sm) for a in d.values()]
    assert len(arrays) == 25
    for a in arrays:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == (5,)
        assert a.flags.owndata
    assert len({id(a) for a in arrays}) == 25


def test_length_follows_xi_and_unused_inputs_have_no_effect():
    c = random_case(4, 6)
    ref = bits(jac(c))
    # u and ujm longer than xi; entries other than u[1] and ujm[1..n-2],
    # and the floats V and W, changed.
    u = np.concatenate((c["u"], [5.0, 6.0]))
    u[0], u[2:] = -7.0, 9.0
    ujm = np.concatenate((c["ujm"], [8.0]))
    ujm[0], ujm[5:] = -3.0, 4.0
    res = jac(with_(c, u=u, ujm=ujm), V=123.0, W=-1e300)
    assert all(len(a) == 6 for d in res[2:] for a in d.values())
    assert bits(res) == ref


def test_strided_arguments_read_with_their_strides():
    c = random_case(5, 7)
    ref = bits(jac(c))
    big = np.full(14, np.nan)
    big[::2] = c["xi"]
    rev = c["ujm"][::-1].copy()[::-1]
    assert bits(jac(with_(c, xi=big[::2], ujm=rev))) == ref


# --- edge cases --------------------------------------------------------------

@pytest.mark.parametrize("ujm", [None, np.zeros(0), arr(5, 6)], ids=["None", "empty", "two"])
def test_two_points_have_no_interior_rows(ujm):
    c = with_(random_case(6, 2), ujm=ujm)
    DFV, DFW, up, lo, di, sm = jac(c)
    for k in ARRAY_KEYS:
        assert up[k].tolist() == [0, 0]
        assert lo[k].tolist() == ([0, -1] if k == "1Dj" else [0, 0])
        assert di[k][0] == 0
    for k in SM_KEYS:
        assert sm[k].tolist() == ([1, 0] if k == "1Cm" else [0, 0])
    assert bits(jac(with_(c, ujm=arr(1, 2)))) == bits((DFV, DFW, up, lo, di, sm))


def test_kpl_one_leaves_only_dj_in_the_last_row():
    di = jac(with_(random_case(7, 5), kpl=1.0))[4]
    assert [di[k][-1] for k in ARRAY_KEYS] == [0, 1, 0, 0, 0, 0]


@pytest.mark.parametrize("dXdt", [0.0, -3.0, 5.0])
def test_outer_velocity_derivatives(dXdt):
    DFW = jac(with_(random_case(8, 4), dXdt=dXdt, R0=1.5))[1]
    assert DFW["1dX"] == -0.3333333333333333 / (1.5 * 1.5)
    if dXdt == 0.0:
        assert DFW["6R"] == 0.0


def test_estimate_at_cm_stops_the_inner_boundary():
    c = with_(example(), u=arr(7, 2, 7, 7))  # u[1] = Cm = 2
    DFV = jac(c)[0]
    assert DFV["1Dj"] == 0 and DFV["6R"] == 0 and DFV["6Xs"] == 0
    assert DFV["1Cm"] == 1.0 / 0.25 / 0.5 / (2.0 - 4.0) == -4.0


# --- calls made ----------------------------------------------------------------

class Log:
    """Stands in for the module's np and for the two mappings, recording every
    call; zeros hands out real arrays and remembers them."""

    def __init__(self):
        self.calls, self.arrays = [], []

    def zeros(self, n):
        self.calls.append(("zeros", n))
        self.arrays.append(np.zeros(n))
        return self.arrays[-1]

    def shape(self, obj):
        self.calls.append(("shape",))
        return np.shape(obj)

    def mapping(self, values):
        log = self

        class Mapping:
            def __getitem__(self, key):
                log.calls.append(("read", key))
                return values[key]

        return Mapping()


def test_calls_in_order_and_arrays_returned_in_allocation_order(monkeypatch):
    log = Log()
    monkeypatch.setattr(movifront, "np", log)
    c = example()
    c["gamma"], c["constants"] = log.mapping(c["gamma"]), log.mapping(c["constants"])
    res = jac(c)
    assert log.calls == ([("shape",)] + [("zeros", 4)] * 25
                         + [("read", k) for _, k in READ_ORDER] + [("zeros", 4)] * 2)
    returned = [a for d in res[2:] for a in d.values()]
    assert len(returned) == 25 and all(a is b for a, b in zip(returned, log.arrays))
    assert bits(res) == bits(jac(example()))


# --- failures ----------------------------------------------------------------

@pytest.mark.parametrize("arg", ["V", "W"])
def test_unused_floats_are_still_converted(arg):
    # Conversion fails before the kernel reads the (empty) mappings.
    c = with_(example(), gamma={}, constants={})
    with pytest.raises(TypeError) as e:
        jac(c, **{arg: "x"})
    assert str(e.value) == "must be real number, not str"


READ_ORDER = [("gamma", "Cm"), ("gamma", "Dj"), ("gamma", "dXdt"),
              ("constants", "Czirc"), ("constants", "kpl")]


@pytest.mark.parametrize("pos", range(5), ids=[k for _, k in READ_ORDER])
def test_missing_keys_reported_in_read_order(pos):
    c = with_(example(), xi=arr(0))  # a short grid is met only after the reads
    for where, key in READ_ORDER[pos:]:
        del c[where][key]
    with pytest.raises(KeyError) as e:
        jac(c)
    assert e.value.args == (READ_ORDER[pos][1],)


def test_xi_none_fails_taking_its_shape():
    c = with_(example(), xi=None, gamma={})
    with pytest.raises(IndexError, match=r"^tuple index out of range$"):
        jac(c)


@pytest.mark.parametrize("changes", [
    dict(xi=arr(0)),
    dict(xi=np.zeros(0)),
    dict(u=arr(2)),
    dict(u=None),
    dict(u=arr(2), xi=arr(0, 0, 0.5, 1)),  # u[1] is read before the first division
    dict(ujm=arr(0, 1, 1, 0, 0)[:2], xi=arr(0, 0.2, 0.4, 0.6, 1)),  # row 2 reads ujm[2]
    dict(ujm=None),
    # ujm runs out in row 2, before the zero width of row 3 is met
    dict(ujm=arr(0, 1), xi=arr(0, 0.2, 0.4, 0.6, 0.6, 1)),
], ids=["xi1", "xi0", "u1", "uNone", "u-before-dx0", "ujm-short", "ujmNone", "ujm-before-h23"])
def test_index_errors(changes):
    with pytest.raises(IndexError) as e:
        jac(with_(example(), **changes))
    assert str(e.value) == OOB


@pytest.mark.parametrize("changes", [
    dict(xi=arr(0, 0, 0.5, 1)),
    dict(R0=0.5),
    dict(Czirc=2.0),
    dict(Cm=1e-200, Czirc=0.0),             # (Cm - Czirc)^2 underflows
    dict(R0=3e-162, Xs0=1.5e-162),          # (R0 - Xs0)^2 underflows
    dict(R0=0.0, Xs0=-0.5),
    dict(R0=1e-170, Xs0=-0.5),              # R0*R0 underflows
    dict(R0=1e-120, Xs0=-0.5),              # only R0**3 underflows
    dict(xi=arr(0, 0.25, 0.25, 1)),         # zero width in row 1
    dict(xi=arr(0, 0.25, 0.5, 0.5)),        # zero width in the last interior row
    # the zero width of row 2 is met before row 2 reads past ujm
    dict(ujm=arr(0, 1), xi=arr(0, 0.2, 0.4, 0.4, 1)),
], ids=["dx0", "L0", "dC", "dC2", "L02", "R0", "R02", "R03", "h23-row1", "h23-last",
        "h23-before-ujm"])
def test_zero_divisors(changes):
    with pytest.raises(ZeroDivisionError) as e:
        jac(with_(example(), **changes))
    assert str(e.value) == ZDIV


@pytest.mark.parametrize("short", [0, 18, 24], ids=["DFAupper-1Cm", "DFsm-1Cm", "DFsm-6Xs"])
def test_short_result_array_is_refused_not_overrun(monkeypatch, short):
    # An np whose zeros hands back one array too short for the interior rows.
    calls = []

    def zeros(n):
        calls.append(n)
        return np.zeros(n - 2 if len(calls) - 1 == short else n)

    monkeypatch.setattr(movifront, "np", types.SimpleNamespace(zeros=zeros, shape=np.shape))
    with pytest.raises(IndexError) as e:
        jac(random_case(9, 6))
    assert str(e.value) == OOB
