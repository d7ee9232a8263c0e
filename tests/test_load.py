"""Loading the module: its namespace, re-imports, failed loads, and the
module globals the kernels look up at every use."""
import builtins
import os
import subprocess
import sys
import textwrap
import traceback
import types

import numpy as np
import pytest

import matprops
import movifront

FUNCTIONS = ("thomas_vecteurs", "jacobianF", "functionF", "functionFTr", "derivativeFTr")
BUILD_DIR = os.path.dirname(movifront.__file__)
TESTS_DIR = os.path.dirname(__file__)


def run_python(code, path):
    """Runs `code` in a fresh interpreter whose sys.path starts with `path`;
    returns (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    p = subprocess.run([sys.executable, "-W", "error", "-c", textwrap.dedent(code)], env=env,
                       capture_output=True, text=True, timeout=120, cwd=BUILD_DIR)
    return p.returncode, p.stdout, p.stderr


def tr_args(n=5, ntr=2):
    xi = np.linspace(0.0, 1.0, n)
    ujm = np.ones((n, ntr))
    return (xi, -0.3, 0.2, ujm, 1.0, 2.5, 0.1, 1.7, {"XH2O": 0.3, "Dscale": 2.0})


def f_args():
    return ({"Cm": 1.0, "Dj": 1.0, "dXdt": 0.0}, np.ones(3), np.ones(3), 2.0, 1.0,
            np.array([0.0, 0.5, 1.0]), 1.0, {"Czirc": 2.0, "kpl": 0.0})


class TestNamespace:
    def test_globals_are_bound_in_load_order(self):
        names = list(vars(movifront))
        assert names[-8:] == ["np", "mp", *FUNCTIONS, "__test__"]
        assert movifront.np is np
        assert movifront.mp is matprops
        assert movifront.__test__ == {} and type(movifront.__test__) is dict

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_functions_are_builtins_of_the_module(self, name):
        fn = getattr(movifront, name)
        assert type(fn) is types.BuiltinFunctionType
        assert fn.__name__ == name
        assert fn.__module__ == "movifront"
        assert fn.__doc__ is None
        assert fn.__self__ is movifront

    def test_module_attributes_come_from_the_import_spec(self):
        spec = movifront.__spec__
        assert spec.name == movifront.__name__ == "movifront"
        assert movifront.__file__ == spec.origin
        assert movifront.__loader__ is spec.loader
        assert movifront.__package__ == ""
        assert not hasattr(movifront, "__path__")
        assert isinstance(movifront.__doc__, str) and movifront.__doc__


class TestReimport:
    def test_import_after_removing_the_entry_returns_the_same_module(self, monkeypatch):
        marker = object()
        monkeypatch.setattr(movifront, "np", marker)  # a rebinding a second load would undo
        monkeypatch.delitem(sys.modules, "movifront")
        again = __import__("movifront")
        assert again is movifront
        assert sys.modules["movifront"] is movifront
        assert movifront.np is marker

    def test_load_fails_without_the_property_module_and_leaves_nothing_behind(self):
        code = """
            import sys, traceback
            try:
                import movifront
            except ImportError as e:
                print(type(e).__name__, e)
                print(any(f.name == "init movifront" for f in traceback.extract_tb(e.__traceback__)))
            print("movifront" in sys.modules)
            sys.path.append(%r)
            import movifront
            print(sorted(n for n in vars(movifront) if not n.startswith("__")))
        """ % TESTS_DIR
        status, out, err = run_python(code, [BUILD_DIR])
        assert status == 0, err
        assert out.splitlines() == [
            "ModuleNotFoundError No module named 'matprops'",
            "True",
            "False",
            str(sorted(["np", "mp", *FUNCTIONS])),
        ]

    def test_a_second_interpreter_is_refused(self):
        code = """
            import _testcapi, movifront
            _testcapi.run_in_subinterp("import movifront")
        """
        status, out, err = run_python(code, [BUILD_DIR, TESTS_DIR])
        assert status == 0, err
        assert ("ImportError: Interpreter change detected - this module can only be loaded "
                "into one interpreter per process.") in err


@pytest.mark.parametrize("patch, error", [
    ("numpy.dtype = 5", "TypeError: numpy.dtype is not a type object"),
    ("numpy.ufunc = type('U', (), {'__slots__': ()})",
     "ValueError: numpy.ufunc has instances of 16 bytes, fewer than the 232 bytes of the headers "
     "this module was built against"),
    ("numpy.character = type('C', (float,), {'__slots__': ()})",
     "RuntimeWarning: numpy.character has instances of 24 bytes, more than the 16 bytes of the "
     "headers this module was built against"),
    ("numpy.ndarray = type('A', (float,), {'__slots__': ()})",
     "ValueError: numpy.ndarray has instances of 24 bytes, fewer than the 96 bytes of the headers "
     "this module was built against"),
])
def test_type_checks_at_load(patch, error):
    # A larger scalar type only warns: the warning fails the load here because
    # warnings are errors, and passes once warnings are ignored.
    code = f"""
        import traceback, warnings, numpy
        {patch}
        try:
            import movifront
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        warnings.simplefilter("ignore")
        try:
            import movifront
            print("loaded")
        except Exception as e:
            print(type(e).__name__)
    """
    status, out, err = run_python(code, [BUILD_DIR, TESTS_DIR])
    assert status == 0, err
    second = "loaded" if error.startswith("RuntimeWarning") else error.split(":")[0]
    assert out.splitlines() == [error, "init movifront", second]


class TestGlobalsAtCallTime:
    def test_deleted_np_raises_name_error_with_the_traceback_entry(self, monkeypatch):
        monkeypatch.delattr(movifront, "np")
        with pytest.raises(NameError) as info:
            movifront.functionF(*f_args())
        assert str(info.value) == "name 'np' is not defined"
        assert traceback.extract_tb(info.tb)[-1].name == "movifront.functionF"

    @pytest.mark.parametrize("name, call", [
        ("mp", lambda: movifront.functionFTr(*tr_args())),
        ("thomas_vecteurs", lambda: movifront.functionFTr(*tr_args())),
        ("np", lambda: movifront.thomas_vecteurs(np.zeros(2), np.ones(2), np.zeros(2), np.ones(2))),
    ])
    def test_builtins_are_the_fallback(self, monkeypatch, name, call):
        value = getattr(movifront, name)
        expected = call()
        monkeypatch.delattr(movifront, name)
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            call()
        monkeypatch.setattr(builtins, name, value, raising=False)
        got = call()
        got, expected = (got[0], expected[0]) if isinstance(got, tuple) else (got, expected)
        assert np.array_equal(np.asarray(got), np.asarray(expected))

    def test_rebinding_np_takes_effect_at_the_next_call(self, monkeypatch):
        seen = []

        class Spy:
            def zeros(self, shape):
                seen.append(shape)
                return np.zeros(shape)

        monkeypatch.setattr(movifront, "np", Spy())
        x, nx2 = movifront.thomas_vecteurs(np.zeros(3), np.ones(3), np.zeros(3), np.ones(3))
        assert seen == [2, 3, 3]
        assert nx2 == 3.0 and list(x) == [1.0, 1.0, 1.0]

    def test_rebinding_mp_and_the_solver_takes_effect_at_the_next_call(self, monkeypatch):
        calls = []

        class Props:
            def __getattr__(self, name):
                calls.append(name)
                return getattr(matprops, name)

        own = movifront.thomas_vecteurs
        monkeypatch.setattr(movifront, "mp", Props())
        monkeypatch.setattr(movifront, "thomas_vecteurs", lambda *a: (calls.append("solve"), own(*a))[1])
        movifront.functionFTr(*tr_args(ntr=2))
        assert calls == ["TraceDiff", "Kdd", "solve", "solve"]
