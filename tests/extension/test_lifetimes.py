"""Memory the kernels use stays valid whatever Python code runs during a call.

- Every callback point (np.zeros and np.shape stand-ins, each property
  function, the solver, a float argument's __float__, a mapping's
  __getitem__) tries to resize, with NumPy's default reference check, the
  argument arrays or the arrays the call has made so far. Each try must be
  refused (the refusal reaches the caller) or leave a correct result.
- Kernels entered again and again from a callback end in RecursionError,
  never in a crash of the C stack, however high the recursion limit is.
- A chain of millions of result views, each the base of the next, is freed
  without recursing on the C stack.

Each case runs in a child interpreter, so a crash fails its test instead of
the run (and under tools/sanitize.sh the child carries the sanitizers).
"""
import os
import resource
import subprocess
import sys

import pytest

from robust_cases import FUNCTIONS, TRACE

# The child's main-thread stack is fixed at 8 MiB, the common default, so
# that a fault of the C stack shows the same everywhere.
STACK = 8 << 20


def run_child(code, *argv, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in env:  # reports go to the child's stderr, shown on failure
            env[k] = ":".join(o for o in env[k].split(":") if not o.startswith("log_path="))

    def fixed_stack():
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        limit = STACK if hard == resource.RLIM_INFINITY else min(STACK, hard)
        resource.setrlimit(resource.RLIMIT_STACK, (limit, hard))

    return subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True,
                          text=True, timeout=timeout, preexec_fn=fixed_stack)


RESIZE = r"""
import sys
import numpy as np
import movifront
from robust_cases import PARAMS, Props, call, kind, rebound, result_bytes, valid_args

point, target = sys.argv[1], sys.argv[2]
N, NTR = 9, 3
REAL = movifront.thomas_vecteurs
BIG = 1 << 16  # far beyond the arrays' size: the memory moves when accepted


class Attack:
    # The only references left to a target are the caller's (the argument
    # tuple) or the kernel's own, plus the one taken by `pop()` for the
    # resize: NumPy accepts the resize unless the kernel holds one more.
    def __init__(self, args, arrays):
        self.args, self.arrays, self.made, self.tried = args, arrays, [], False

    def __call__(self):
        if target == "input":
            for name in self.arrays:
                if name in self.args:
                    self.tried = True
                    self.args.pop(name).resize(BIG)
        else:
            while self.made:
                self.tried = True
                self.made.pop().resize(BIG)


def case(func):
    args = valid_args(func, N, NTR)
    arrays = [p for p in PARAMS[func] if kind(func, p)[0] in "wr"]
    for p in arrays:
        args[p] = args[p].copy()  # writable and owning their memory
    floats = [p for p in PARAMS[func] if kind(func, p) == "float"]
    attack = Attack(args, arrays)

    class NP:
        def __getattr__(self, name):
            return getattr(np, name)

        def zeros(self, shape):
            if point == "np.zeros":
                attack()
            a = np.zeros(shape)
            attack.made.append(a)
            return a

        def shape(self, obj):
            if point == "np.shape":
                attack()
            return np.shape(obj)

    class MP(Props):
        pass

    for name in ("TraceDiff", "DTraceDiff", "Kdd", "DKdd"):
        def method(self, *a, _name=name):
            if point == _name:
                attack()
            r = getattr(Props, _name)(self, *a)
            attack.made.append(r)
            return r
        setattr(MP, name, method)

    def solver(*system):
        if point == "solver":
            attack()
        x, nx2 = REAL(*system)
        attack.made.append(x.base)
        return x, nx2

    class Number:
        def __init__(self, v):
            self.v = v

        def __float__(self):
            attack()
            return self.v

    class Mapping(dict):
        def __getitem__(self, key):
            attack()
            return dict.__getitem__(self, key)

    if point == "solver" and func == "thomas_vecteurs":
        return "n/a"  # the stand-in would be the function called
    if point == "__float__":
        if not floats:
            return "n/a"
        args[floats[-1]] = Number(args[floats[-1]])  # converted after every array
    if point == "__getitem__":
        if "constants" not in args:
            return "n/a"
        for p in ("gamma", "constants"):
            if p in args:
                args[p] = Mapping(args[p])
    with rebound(mp=Props(NTR)):
        expected = result_bytes(call(func, valid_args(func, N, NTR)))
    with rebound(np=NP(), mp=MP(NTR), thomas_vecteurs=solver):
        try:
            got = result_bytes(call(func, args))
        except ValueError as e:
            return "refused" if "cannot resize" in str(e) else "error: %s" % e
    # Nothing tried: the point is not reached, or nothing was made by then.
    if got != expected:
        return "DIFFERENT"
    return "resized-but-same" if attack.tried else "untried"


for func in PARAMS:
    print(func, case(func), flush=True)
"""

POINTS = ("np.zeros", "np.shape", "TraceDiff", "DTraceDiff", "Kdd", "DKdd", "solver",
          "__float__", "__getitem__")
# Floats are converted, and np.shape asked, before any kernel makes an array.
NOTHING_MADE_YET = {("__float__", "result"), ("np.shape", "result")}


@pytest.mark.parametrize("point, target", [(p, t) for t in ("input", "result") for p in POINTS
                                           if (p, t) not in NOTHING_MADE_YET])
def test_resizing_what_a_kernel_holds_is_refused(point, target):
    child = run_child(RESIZE, point, target)
    assert child.returncode == 0, child.stdout + child.stderr[-3000:]
    outcome = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    assert set(outcome) == set(FUNCTIONS)
    # Whatever was tried was refused; "untried" are the calls that never
    # reach the point, or reach it before anything of the target kind exists.
    assert all(got in ("refused", "untried", "n/a") for got in outcome.values()), outcome
    assert "refused" in outcome.values()


REENTER = r"""
import sys
import numpy as np
import movifront
from robust_cases import Props, call, rebound, valid_args

func, limit = sys.argv[1], int(sys.argv[2])
GOAL = 5000
depth = [0, 0]
entered = set()  # depths that have entered the next: one chain, not a tree


class NP:
    def __getattr__(self, name):
        return getattr(np, name)

    def zeros(self, shape):
        if depth[0] < GOAL and depth[0] not in entered:
            entered.add(depth[0])
            depth[0] += 1
            depth[1] = max(depth[1], depth[0])
            try:
                call(func, valid_args(func, 4, 2))
            finally:
                depth[0] -= 1
        return np.zeros(shape)


sys.setrecursionlimit(limit)
with rebound(np=NP(), mp=Props(2)):
    try:
        call(func, valid_args(func, 4, 2))
        print("success", depth[1])
    except RecursionError as e:
        print("RecursionError", depth[1], e)
"""


@pytest.mark.parametrize("limit", [1200, 20000, 10 ** 6])
@pytest.mark.parametrize("func", FUNCTIONS)
def test_reentry_ends_in_recursion_error_not_a_crash(func, limit):
    child = run_child(REENTER, func, str(limit))
    assert child.returncode == 0, child.stderr[-3000:]
    words = child.stdout.split()
    assert words[0] in ("success", "RecursionError"), child.stdout
    if words[0] == "success":
        assert words[1] == "5000"
    else:
        assert "maximum recursion depth exceeded" in child.stdout
        assert int(words[1]) > 100


CHAIN = r"""
import sys
import numpy as np
import movifront
from robust_cases import rebound

links = int(sys.argv[1])


class NP:
    # zeros hands out the previous result: each new view's base is the last.
    last = None

    def __getattr__(self, name):
        return getattr(np, name)

    def zeros(self, n):
        return np.zeros(n) if self.last is None else self.last


fake = NP()
with rebound(np=fake):
    for _ in range(links):
        fake.last = movifront.thomas_vecteurs(None, None, None, None)[0]
v = fake.last
assert type(v.base) is type(v) and type(v.base.base) is type(v)
fake.last = v = None
print("freed")
"""


def test_a_long_chain_of_views_is_freed():
    child = run_child(CHAIN, str(2_000_000))
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "freed"
