#!/usr/bin/env bash
# Runs the test suite on one interpreter the way a user installs the package:
# a fresh venv with that interpreter, `pip install '.[test]'` (an isolated
# build, so the headers are those of the NumPy the build requirements pick
# for that Python), then pytest from the source tree.
#
#   bash tools/leg.sh PYTHON [NUMPY_REQUIREMENT] [pytest arguments]
#
# PYTHON is a path or a command (python3.8); a command not on PATH is also
# looked for among pyenv's installed versions (their real interpreters, not
# the shims).
# NUMPY_REQUIREMENT, when given and not "-", is installed with the package and
# so fixes the NumPy the tests run on (numpy==1.26.4, numpy<2); the headers the
# module is built against stay those of the build requirements.
#
# MOVIFRONT_BUILD_JOBS, when set, is the number of compile jobs the build runs
# at once (ninja's -j; by default one per core and then some), for legs run
# side by side.
#
# A PYTHON that does not exist is not an error: the leg prints that it was
# skipped and exits 0. pyenv's shims and bin folder are taken off PATH, so
# no other interpreter's tools (numpy-config, meson, a python3 of another
# version) can take part in the build. The venv is build/legs/<python>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=$1
shift
numpy_req=-
if [ $# -gt 0 ]; then
    numpy_req=$1
    shift
fi

clean_path=
IFS=: read -r -a parts <<< "$PATH"
for p in "${parts[@]}"; do
    case $p in
        */.pyenv/shims | */.pyenv/bin | */.pyenv/plugins/*) ;;
        *) clean_path=${clean_path:+$clean_path:}$p ;;
    esac
done
export PATH=$clean_path
unset PYENV_VERSION VIRTUAL_ENV

find_python() {
    case $1 in
        */*) [ -x "$1" ] && echo "$1" ;;
        *)
            command -v "$1" && return
            for d in "${PYENV_ROOT:-${HOME:-}/.pyenv}"/versions/"${1#python}".*/bin; do
                [ -x "$d/$1" ] && echo "$d/$1" && return
            done
            return 1 ;;
    esac
}

if ! exe=$(find_python "$python"); then
    echo "leg $python: skipped, no such interpreter on this machine"
    exit 0
fi
version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
name=py$version
[ "$numpy_req" = - ] || name+=-$(printf %s "$numpy_req" | tr -c 'A-Za-z0-9.\n' _)
venv=$root/build/legs/$name
start=$(date +%s)

"$exe" -m venv --clear "$venv"
req=("$root[test]")
[ "$numpy_req" = - ] || req+=("$numpy_req")
[ -z "${MOVIFRONT_BUILD_JOBS:-}" ] || req+=(--config-settings="compile-args=-j$MOVIFRONT_BUILD_JOBS")
# pip's verbose log names the NumPy that the isolated build installed.
log=$venv.pip.log
if ! "$venv/bin/python" -m pip install -v --disable-pip-version-check "${req[@]}" > "$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "leg $name: install failed (log: $log)" >&2
    exit 1
fi
built=$(date +%s)
headers=$(grep -m1 'Successfully installed.* meson-python' "$log" | grep -o 'numpy-[^ ]*' | cut -c7-)
numpy=$("$venv/bin/python" -c 'import numpy; print(numpy.__version__)')
echo "leg $name: Python $version, NumPy headers ${headers:-?}, NumPy $numpy at run time," \
    "installed in $((built - start)) s"

cd "$root"
status=0
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
echo "leg $name: pytest exit $status, $(($(date +%s) - built)) s"
exit "$status"
