#!/usr/bin/env bash
# Builds a wheel with `python -m build --wheel`, installs it into a fresh venv
# in a temporary folder outside the source tree and imports and calls the
# module there (its property module the model package's reference set, which
# `import movifront_model` provides when no `matprops` is importable), then
# runs a short model through the installed `movifront-model` command: what a
# user of the wheel gets, without anything of the checkout.
#
#   bash tools/wheel_smoke.sh
#
# PYTHON picks the interpreter (default python3), MOVIFRONT_BUILD_JOBS the
# build's compile jobs at once (as for tools/leg.sh). The wheel is left in
# build/dist/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
pip=(-m pip install -q --disable-pip-version-check)

"$python" -m venv --clear "$root/build/wheel-venv"
"$root/build/wheel-venv/bin/python" "${pip[@]}" build
rm -rf "$root/build/dist"
jobs=()
[ -z "${MOVIFRONT_BUILD_JOBS:-}" ] || jobs=(-Ccompile-args="-j$MOVIFRONT_BUILD_JOBS")
"$root/build/wheel-venv/bin/python" -m build --wheel "${jobs[@]}" --outdir "$root/build/dist" "$root" > "$root/build/wheel-build.log" 2>&1 \
    || { cat "$root/build/wheel-build.log" >&2; exit 1; }
wheel=$(ls "$root"/build/dist/movifront-*.whl)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$python" -m venv "$tmp/venv"
"$tmp/venv/bin/python" "${pip[@]}" "$wheel"
cat > "$tmp/smoke.py" <<'PY'
import os
import sys

import numpy as np

import movifront_model  # noqa: F401  (supplies matprops: none is on the path here)
import movifront

here = os.path.dirname(os.path.abspath(__file__))
assert movifront.__file__.startswith(sys.prefix), movifront.__file__
assert os.path.exists(os.path.join(os.path.dirname(movifront.__file__), "movifront.pyi"))

# 2 x = 1 in every row: x = 0.5, and the sum of squares n / 4
n = 6
x, nx2 = movifront.thomas_vecteurs(np.zeros(n), np.full(n, 2.0), np.zeros(n), np.ones(n))
assert np.asarray(x).tolist() == [0.5] * n and nx2 == n / 4, (x, nx2)

xi = np.linspace(0.0, 1.0, n)
u = np.ones(n)
Vk, Wk, upper, lower, diagonal, sm = movifront.functionF(
    {"Cm": 1.0, "Dj": 1.0, "dXdt": 0.0}, u, u, 2.0, 1.0, xi, 1e-3, {"Czirc": 2.0, "kpl": 0.0})
x, _ = movifront.thomas_vecteurs(lower, diagonal, upper, sm)
assert np.all(np.isfinite(np.asarray(x)))

ntr = len(movifront.mp.Kdd(1100.0))
out = movifront.functionFTr(xi, Vk, Wk, np.ones((n, ntr)), 1.0, 2.0, 1e-3, 1100.0,
                            {"XH2O": 3.0, "Dscale": 1e-12})
out = np.asarray(out)
assert out.shape == (n, ntr) and np.all(np.isfinite(out)), out
print("wheel smoke test: %s on Python %d.%d, NumPy %s: import and calls passed"
      % (os.path.basename(sys.argv[1]), sys.version_info[0], sys.version_info[1], np.__version__))
PY
cd "$tmp"
"$tmp/venv/bin/python" -W error smoke.py "$wheel"
"$tmp/venv/bin/movifront-model" run --set grid.n=81 --set time.steps=400 --out "$tmp/out" --no-plots > "$tmp/run.log" \
    || { cat "$tmp/run.log" >&2; exit 1; }
test -s "$tmp/out/run.nc"
echo "wheel smoke test: movifront-model run wrote run.nc"
