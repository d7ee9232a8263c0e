"""Binding of positional and keyword arguments, with the exact TypeError
texts, for the real signatures of all five functions."""
import ctypes
import gc
import sys

import pytest

import movifront
from boundary_cases import FUNCTIONS, PARAMS, flat, valid_args


def count_msg(func, given):
    return f"{func}() takes exactly {len(PARAMS[func])} positional arguments ({given} given)"




def fn(func):
    return getattr(movifront, func)


def raises_type_error(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("func", FUNCTIONS)
class TestPositional:
    def test_wrong_counts(self, func):
        args = list(valid_args(func).values())
        for given in (0, len(args) - 1, len(args) + 1):
            call_args = (args + [1.0])[:given]
            raises_type_error(lambda: fn(func)(*call_args), count_msg(func, given))

    def test_keywords_bind_like_positions_in_any_order(self, func):
        args = valid_args(func)
        expected = flat(fn(func)(*args.values()))
        names = list(args)
        half = len(names) // 2
        assert flat(fn(func)(**dict(reversed(list(args.items()))))) == expected
        assert flat(fn(func)(*list(args.values())[:half], **{k: args[k] for k in names[half:]})) == expected


@pytest.mark.parametrize("func", FUNCTIONS)
class TestKeywordErrors:
    def test_more_positions_than_parameters_with_a_keyword(self, func):
        args = list(valid_args(func).values())
        last = PARAMS[func][-1]
        raises_type_error(lambda: fn(func)(*args, 1.0, **{last: 1.0}), count_msg(func, len(args) + 1))

    def test_keyword_for_a_parameter_filled_by_position(self, func):
        args = valid_args(func)
        first = PARAMS[func][0]
        raises_type_error(lambda: fn(func)(*args.values(), **{first: 1.0}),
                          f"{func}() got multiple values for keyword argument '{first}'")

    def test_unknown_keyword_is_reported_before_the_unbound_parameter(self, func):
        args = list(valid_args(func).values())
        raises_type_error(lambda: fn(func)(*args[:-1], Lower=1.0),
                          f"{func}() got an unexpected keyword argument 'Lower'")

    @pytest.mark.parametrize("where", ["first", "middle", "last"])
    def test_unbound_parameter_reports_its_position(self, func, where):
        args = valid_args(func)
        names = list(args)
        i = {"first": 0, "middle": len(names) // 2, "last": len(names) - 1}[where]
        kwargs = {k: v for k, v in args.items() if k != names[i]}
        raises_type_error(lambda: fn(func)(**kwargs), count_msg(func, i))

    def test_first_bad_keyword_decides(self, func):
        args = valid_args(func)
        first = PARAMS[func][0]
        values = list(args.values())
        raises_type_error(lambda: fn(func)(*values, **{"bogus": 1, first: 1}),
                          f"{func}() got an unexpected keyword argument 'bogus'")
        raises_type_error(lambda: fn(func)(*values, **{first: 1, "bogus": 1}),
                          f"{func}() got multiple values for keyword argument '{first}'")

    def test_binding_finishes_before_any_conversion(self, func):
        # Every argument is unconvertible, yet the binding error comes first.
        names = PARAMS[func]
        bad = {k: "not a number or buffer" for k in names[1:]}
        raises_type_error(lambda: fn(func)(**bad), count_msg(func, 0))
        raises_type_error(lambda: fn(func)(*(["bad"] * len(names)), bogus=1),
                          f"{func}() got an unexpected keyword argument 'bogus'")


class Name(str):
    pass


@pytest.mark.parametrize("make", [lambda s: "".join(list(s)), Name], ids=["not interned", "str subclass"])
def test_keywords_are_compared_by_value(make):
    args = valid_args("thomas_vecteurs")
    kwargs = {make(k): v for k, v in args.items()}
    assert all(k is not p for k, p in zip(kwargs, args))
    assert flat(movifront.thomas_vecteurs(**kwargs)) == flat(movifront.thomas_vecteurs(*args.values()))


def test_two_positions_two_keywords():
    a, b, c, d = valid_args("thomas_vecteurs").values()
    assert flat(movifront.thomas_vecteurs(a, b, upper=c, sm=d)) == flat(movifront.thomas_vecteurs(a, b, c, d))
    raises_type_error(lambda: movifront.thomas_vecteurs(lower=a, upper=c, sm=d), count_msg("thomas_vecteurs", 1))


VECTORCALL_ARGS = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                   ctypes.py_object]


def vectorcall(fn):
    """A C caller's vectorcall of `fn`: the interpreter's PyObject_Vectorcall
    where it exports one (3.11 on); before, a static inline function in the
    headers, so the function object's own vectorcall slot is called, which is
    all that PyObject_Vectorcall does for it. The slot's offset is the
    type's tp_vectorcall_offset, the eighth word of every type object."""
    if hasattr(ctypes.pythonapi, "PyObject_Vectorcall"):
        api = ctypes.pythonapi.PyObject_Vectorcall
        api.restype, api.argtypes = ctypes.py_object, VECTORCALL_ARGS
        return lambda *args: api(fn, *args)
    offset = ctypes.c_ssize_t.from_address(id(type(fn)) + 7 * 8).value
    assert offset > 0, "no vectorcall slot"
    slot = ctypes.c_void_p.from_address(id(fn) + offset).value
    call = ctypes.PYFUNCTYPE(ctypes.py_object, *VECTORCALL_ARGS)(slot)
    return lambda *args: call(fn, *args)


@pytest.mark.parametrize("key", [1, None, b"lower"])
def test_keyword_that_is_not_a_string(key):
    # The interpreter refuses such keywords itself before a call; a C caller
    # can still pass them through vectorcall.
    a, b, c, d = valid_args("thomas_vecteurs").values()
    stack = (ctypes.py_object * 4)(a, b, c, d)
    call = vectorcall(movifront.thomas_vecteurs)
    raises_type_error(lambda: call(stack, 3, (key,)), "thomas_vecteurs() keywords must be strings")
    # the same call with string keywords runs: the slot found is the function's
    assert flat(call(stack, 3, ("sm",))) == flat(movifront.thomas_vecteurs(a, b, c, d))


def test_failed_bindings_keep_reference_counts():
    args = valid_args("functionF")
    values = list(args.values())
    calls = (lambda: movifront.functionF(*values[:-1]),
             lambda: movifront.functionF(*values, gamma=1),
             lambda: movifront.functionF(*values[:-1], bogus=1),
             lambda: movifront.functionF(**{k: v for k, v in args.items() if k != "xi"}))
    gc.collect()
    gc.disable()  # a collection meanwhile could drop references held elsewhere
    try:
        before = [sys.getrefcount(v) for v in values]
        for _ in range(3):
            for call in calls:
                with pytest.raises(TypeError):
                    call()
        assert [sys.getrefcount(v) for v in values] == before
    finally:
        gc.enable()
