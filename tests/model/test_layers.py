"""The model package's layers, read from its source.

The graph of imports is built from the syntax tree of every module of
src/movifront_model, imports inside functions included, relative ones
resolved. `from P import n` is an import of the submodule P.n when n is
one (Python imports it whether or not P's __init__ has finished, so a
package __init__ that re-exports submodules is no part of a cycle); it is
an import of P itself when n is a name P's __init__ binds (then P's
__init__ must have run up to that name, and a path back to the importer
is a real cycle). Over that graph: no cycle; each layer imports only
itself and the layers below it; the Python engine is reached only through
engine.load; `import movifront_model` pulls in nothing heavy; and a
function imports only the heavy optional dependencies lazily, never a
module of the package.
"""
import ast
import importlib.util
import pathlib
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import pytest

PACKAGE = "movifront_model"
SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src" / PACKAGE

# Bottom to top; a layer may import its own modules and those of the layers
# before it. _native is the native engine's C++ half (src/engine_module).
LAYERS = [("errors", "compat", "reference"), ("config",), ("properties",), ("problem",), ("engine", "_native"),
          ("health",), ("output",), ("runner",), ("studies",), ("cli",)]
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}
# The only imports a function may make: heavy dependencies not every run needs
# (pandas, xarray's own, where a Dataset's indexes are made).
LAZY = {"xarray", "pandas", "matplotlib", "dask", "distributed", "dask_jobqueue", "scipy"}
PYTHON_ENGINE = PACKAGE + ".engine.python"


@dataclass(frozen=True)
class Edge:
    source: str
    target: str           # a module of the package, or the top-level name of another package
    internal: bool
    in_function: bool
    where: str            # file:line  statement

    def __str__(self):
        return "%s -> %s   (%s)" % (self.source, self.target, self.where)


def find_modules(root, name):
    """{dotted module name: path} of every .py file of the package at root."""
    found = {}
    for path in sorted(root.rglob("*.py")):
        parts = (name,) + path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def _module_level(tree):
    """The statements that run when the module is imported (not function or class bodies)."""
    todo = list(tree.body)
    while todo:
        node = todo.pop()
        yield node
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            todo.extend(child for child in ast.iter_child_nodes(node) if isinstance(child, ast.stmt))


def namespace(tree, module, modules):
    """Names a module binds itself at import time, other than its own submodules."""
    names = set()
    for node in _module_level(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names |= {n.id for t in targets for n in ast.walk(t) if isinstance(n, ast.Name)}
        elif isinstance(node, ast.Import):
            names |= {(a.asname or a.name).partition(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = _absolute(node, module, modules)
            names |= {a.asname or a.name for a in node.names
                      if a.asname or base != module or "%s.%s" % (module, a.name) not in modules}
    return names


def _package_of(module, modules):
    path = modules[module]
    return module if path.name == "__init__.py" else module.rpartition(".")[0]


def _absolute(node, module, modules):
    """The module an ImportFrom names, relative imports resolved against module."""
    if not node.level:
        return node.module
    base = _package_of(module, modules).split(".")
    base = ".".join(base[:len(base) - node.level + 1])
    return base + "." + node.module if node.module else base


def _inside_functions(tree):
    """Map of id(import node) -> whether it sits inside a function body."""
    inside = {}

    def visit(node, in_function):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.Import, ast.ImportFrom)):
                inside[id(child)] = in_function
            visit(child, in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)))
    visit(tree, False)
    return inside


def _leaf_module(dotted):
    """Whether a name the source does not hold is a module all the same (an extension module)."""
    try:
        return importlib.util.find_spec(dotted) is not None
    except ImportError:
        return False


def import_graph(root, name):
    """(modules, edges) of the package `name` whose source is at root."""
    modules = find_modules(root, name)
    sources = {m: p.read_text() for m, p in modules.items()}
    trees = {m: ast.parse(text, str(modules[m])) for m, text in sources.items()}
    spaces = {m: namespace(t, m, modules) for m, t in trees.items()}

    def internal(dotted):
        return dotted == name or dotted.startswith(name + ".")

    edges = []
    for module, tree in trees.items():
        inside = _inside_functions(tree)
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Import, ast.ImportFrom)):
                continue
            where = "%s:%d  %s" % (modules[module].relative_to(root.parent), node.lineno,
                                   " ".join(ast.get_source_segment(sources[module], node).split()))
            if isinstance(node, ast.Import):
                targets = [a.name for a in node.names]
            else:
                base = _absolute(node, module, modules)
                targets = []
                for alias in node.names:
                    sub = "%s.%s" % (base, alias.name)
                    if not internal(base) or alias.name == "*" or alias.name in spaces.get(base, ()):
                        targets.append(base)
                    elif sub in modules or _leaf_module(sub):
                        targets.append(sub)
                    else:
                        raise AssertionError("%s: %s is neither a module nor a name %s binds" % (where, sub, base))
            for target in targets:
                inner = internal(target)
                if inner and target not in modules and not _leaf_module(target):
                    raise AssertionError("%s: no module %s" % (where, target))
                edges.append(Edge(module, target if inner else target.partition(".")[0], inner,
                                  inside[id(node)], where))
    return modules, edges


def find_cycle(edges):
    """One cycle of the internal edges as a list of edges, or None."""
    out = {}
    for e in edges:
        if e.internal and e.source != e.target:
            out.setdefault(e.source, []).append(e)
    state, path = {}, []

    def visit(node):
        state[node] = "open"
        for e in out.get(node, ()):
            if state.get(e.target) == "open":
                # e.target is on the path: the source of one of its edges.
                start = next(i for i, p in enumerate(path) if p.source == e.target)
                return path[start:] + [e]
            if e.target not in state:
                path.append(e)
                found = visit(e.target)
                if found:
                    return found
                path.pop()
        state[node] = "done"
        return None

    for node in sorted(out):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


@pytest.fixture(scope="module")
def graph():
    return import_graph(SOURCE, PACKAGE)


def layer_of(module):
    if module == PACKAGE:
        return None
    return module.split(".")[1]


# ---------------------------------------------------------------------------
# The graph itself, on small packages whose answer is known
# ---------------------------------------------------------------------------

def write_package(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


@pytest.mark.parametrize("files, cycle", [
    # Two modules that import each other, one of them only inside a function.
    ({"__init__.py": "", "a.py": "from . import b\nx = 1\n", "b.py": "def f():\n    from .a import x\n"},
     ["pkg.a", "pkg.b", "pkg.a"]),
    # An __init__ that re-exports its submodules, a submodule importing a sibling
    # through it: `from . import b` is the submodule, not the __init__.
    ({"__init__.py": "from . import a, b\n", "a.py": "from . import b\n", "b.py": "X = 1\n"}, None),
    ({"__init__.py": "from .a import f\nfrom .b import g\n", "a.py": "def f(): pass\n",
      "b.py": "from .a import f\ndef g(): pass\n"}, None),
    # ... but a name taken from the __init__ that re-exports it needs the __init__
    # to have run that far: a real cycle.
    ({"__init__.py": "from .a import f\nfrom .b import g\n", "a.py": "def f(): pass\n",
      "b.py": "from . import f\ndef g(): pass\n"}, ["pkg.b", "pkg", "pkg.b"]),
    # Through a subpackage's __init__ and back up by an absolute import.
    ({"__init__.py": "", "low/__init__.py": "from .core import run\n",
      "low/core.py": "import pkg.high\n\n\ndef run():\n    pass\n", "high.py": "from pkg.low import run\n"},
     ["pkg.high", "pkg.low", "pkg.low.core", "pkg.high"]),
])
def test_the_cycle_finder_tells_submodules_from_names(tmp_path, files, cycle):
    _, edges = import_graph(write_package(tmp_path / "pkg", files), "pkg")
    found = find_cycle(edges)
    if cycle is None:
        assert found is None, "\n".join(map(str, found))
    else:
        assert found is not None
        names = [e.source for e in found] + [found[-1].target]
        start = names.index(cycle[0])
        assert names[start:] + names[1:start + 1] == cycle, names


def test_the_graph_knows_where_each_import_sits(tmp_path):
    root = write_package(tmp_path / "pkg", {
        "__init__.py": "from .sub import thing\n",
        "sub/__init__.py": "thing = 1\n",
        "sub/deep.py": "import json\nfrom .. import sub\nfrom ..sub import thing\n\n\ndef f():\n    import scipy.linalg\n"})
    _, edges = import_graph(root, "pkg")
    seen = {(e.source, e.target, e.in_function) for e in edges}
    assert seen == {("pkg", "pkg.sub", False), ("pkg.sub.deep", "json", False), ("pkg.sub.deep", "pkg.sub", False),
                    ("pkg.sub.deep", "scipy", True)}


# ---------------------------------------------------------------------------
# The package
# ---------------------------------------------------------------------------

def test_every_module_belongs_to_a_layer(graph):
    modules, edges = graph
    assert len(modules) > 40
    outside = sorted({m for m in modules} | {e.target for e in edges if e.internal})
    assert [m for m in outside if m != PACKAGE and layer_of(m) not in RANK] == []


def test_no_import_cycle(graph):
    _, edges = graph
    cycle = find_cycle(edges)
    assert cycle is None, "import cycle:\n  " + "\n  ".join(map(str, cycle))


def test_each_layer_imports_only_the_layers_below_it(graph):
    _, edges = graph
    upward = [e for e in edges if e.internal and e.source != PACKAGE
              and (e.target == PACKAGE or RANK[layer_of(e.target)] > RANK[layer_of(e.source)])]
    assert upward == [], "imports of a layer above (order: %s):\n  %s" % (
        " < ".join("/".join(n) for n in LAYERS), "\n  ".join(map(str, upward)))


def test_no_module_imports_the_python_engine(graph):
    modules, edges = graph
    assert PYTHON_ENGINE in modules
    assert [str(e) for e in edges if e.target == PYTHON_ENGINE] == []
    # engine.load names it, as a string, and nothing else does.
    naming = sorted(m for m, path in modules.items()
                    for node in ast.walk(ast.parse(path.read_text()))
                    if isinstance(node, ast.Constant) and node.value == PYTHON_ENGINE)
    assert naming == [PACKAGE + ".engine"]


def test_functions_import_only_heavy_optional_dependencies(graph):
    _, edges = graph
    lazy = [e for e in edges if e.in_function and (e.internal or e.target not in LAZY)]
    assert lazy == [], "imports inside functions (only %s may be):\n  %s" % (
        ", ".join(sorted(LAZY)), "\n  ".join(map(str, lazy)))


def loaded_after(code, tmp_path):
    """The modules a fresh interpreter holds after running code."""
    code = textwrap.dedent(code) + "\nimport sys\nprint('\\n'.join(sorted(sys.modules)))\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def test_importing_the_package_imports_nothing_heavy(tmp_path):
    loaded = loaded_after("import movifront_model", tmp_path)
    heavy = sorted(m for m in loaded if m.partition(".")[0] in ("dask", "distributed", "matplotlib"))
    assert heavy == []
    assert PACKAGE in loaded and PYTHON_ENGINE not in loaded


def test_a_native_run_never_loads_the_python_engine(tmp_path, graph):
    # Every other module of the package imported, and a run made on the
    # default (native) engine: the Python engine stays unloaded.
    modules, _ = graph
    others = sorted(m for m in modules if m != PYTHON_ENGINE)
    loaded = loaded_after("""
        import importlib
        for name in %r:
            importlib.import_module(name)
        import movifront_model
        ds = movifront_model.run({"grid.n": 11, "time.steps": 3, "health.peclet": "warn", "health.budget": "off",
                                  "health.boundary_rows": "warn"})
        assert ds.attrs["engine"] == "native"
        """ % others, tmp_path)
    assert set(others) <= loaded and PYTHON_ENGINE not in loaded
