"""Loading the module: its namespace, re-imports, failed loads, and the
module globals the kernels look up at every use."""
import builtins
import os
import re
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
MATPROPS_DIR = os.path.dirname(os.path.abspath(matprops.__file__))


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
        """ % MATPROPS_DIR
        status, out, err = run_python(code, [BUILD_DIR])
        assert status == 0, err
        assert out.splitlines() == [
            "ModuleNotFoundError No module named 'matprops'",
            "True",
            "False",
            str(sorted(["np", "mp", *FUNCTIONS])),
        ]


class TestInterpreters:
    # Code run in a subinterpreter reports what its import did on the
    # process's stdout, which every interpreter of the process shares.
    IMPORT = (
        "import sys\n"
        "try:\n"
        "    import movifront\n"
        "    print('loaded', flush=True)\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e, flush=True)\n"
    )
    REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into "
               "one interpreter per process.")
    # Isolated subinterpreters exist from 3.12 on, where the module declares
    # that it does not support them and the import system refuses it first.
    ISOLATED_REFUSED = "ImportError: module movifront does not support loading in subinterpreters"
    RUN = {
        # a legacy subinterpreter: the main interpreter's GIL, no checks of its own
        "legacy": "import _testcapi; _testcapi.run_in_subinterp(%r)",
        "isolated": "import _interpreters as i; i.run_string(i.create(), %r)"
        if sys.version_info >= (3, 13) else
        "import _xxsubinterpreters as i; i.run_string(i.create(), %r)",
    }

    @pytest.mark.parametrize("kind", ["legacy", "isolated"])
    @pytest.mark.parametrize("main_first", [True, False], ids=["main_first", "sub_first"])
    def test_only_the_main_interpreter_loads_the_module(self, kind, main_first):
        in_sub = self.RUN[kind] % self.IMPORT
        in_main = self.IMPORT + (
            "import numpy\n"
            "z = numpy.zeros(2)\n"
            "print(movifront.thomas_vecteurs(z, numpy.full(2, 2.0), z, numpy.ones(2))[1], flush=True)\n")
        code = "\n".join([in_main, in_sub] if main_first else [in_sub, in_main, in_sub])
        status, out, err = run_python(code, [BUILD_DIR, MATPROPS_DIR])
        assert status == 0, err
        refused = self.REFUSED
        if kind == "isolated" and sys.version_info >= (3, 12):
            refused = self.ISOLATED_REFUSED
        loaded = ["loaded", "0.5"]
        assert out.splitlines() == (loaded + [refused] if main_first else [refused] + loaded + [refused])


@pytest.mark.parametrize("patch, error", [
    ("numpy.dtype = 5", "TypeError: numpy.dtype is not a type object"),
    ("numpy.character = type('C', (float,), {'__slots__': ()})",
     "RuntimeWarning: numpy.character has instances of 24 bytes, more than the 16 bytes of the "
     "headers this module was built against"),
    ("numpy.ndarray = type('A', (float,), {'__slots__': ()})",
     "ValueError: numpy.ndarray has instances of 24 bytes, fewer than the %d bytes of the headers "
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
    status, out, err = run_python(code, [BUILD_DIR, MATPROPS_DIR])
    assert status == 0, err
    second = "loaded" if error.startswith("RuntimeWarning") else error.split(":")[0]
    if "%d" in error:
        error %= built_size("ndarray")
    assert out.splitlines() == [error, "init movifront", second]


def built_size(name):
    """The instance size of numpy.<name> in the headers the module was built
    against, as the load check reports it for a type too small. The sizes of
    NumPy's structs depend on the NumPy release and target version of the
    build, so the tests take them from the build instead of restating them."""
    code = f"""
        import numpy
        numpy.{name} = type("T", (), {{"__slots__": ()}})
        try:
            import movifront
        except ValueError as e:
            print(e)
    """
    status, out, err = run_python(code, [BUILD_DIR, MATPROPS_DIR])
    assert status == 0, err
    m = re.fullmatch(f"numpy.{name} has instances of 16 bytes, fewer than the ([0-9]+) bytes of "
                     f"the headers this module was built against\n", out)
    assert m, out
    return int(m.group(1))


@pytest.mark.parametrize("name", ["ndarray", "ufunc", "dtype", "flatiter", "broadcast"])
def test_type_size_checked_exactly_at_the_size_of_the_build(name):
    size = built_size(name)
    # what this NumPy has is at least that (it loaded), and one word less is refused
    assert size % 8 == 0 and 16 < size <= getattr(np, name).__basicsize__
    code = f"""
        import numpy
        for size in ({size} - 8, {size}):
            slots = tuple("s%d" % i for i in range((size - 16) // 8))
            numpy.{name} = type("T", (), {{"__slots__": slots}})
            try:
                import movifront
                print("loaded")
            except ValueError as e:
                print(e)
    """
    status, out, err = run_python(code, [BUILD_DIR, MATPROPS_DIR])
    assert status == 0, err
    assert out.splitlines() == [
        f"numpy.{name} has instances of {size - 8} bytes, fewer than the {size} bytes of the "
        "headers this module was built against",
        "loaded",
    ]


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
