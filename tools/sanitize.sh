#!/usr/bin/env bash
# Builds movifront with AddressSanitizer and UndefinedBehaviorSanitizer into a
# venv of its own and runs the whole test suite against that build.
#
#   bash tools/sanitize.sh [pytest arguments]
#
# Works on a fresh clone: the venv, the build directory and the sanitizer logs
# live under build/ (ignored by git). PYTHON picks the interpreter for the
# venv (default python3), MOVIFRONT_BUILD_JOBS the build's compile jobs at
# once (as for tools/leg.sh).
#
# The interpreter itself is not instrumented, so the sanitizer runtimes the
# extension was linked against are preloaded, and PYTHONMALLOC=malloc sends
# the interpreter's small objects through malloc too, so that a reference
# released once too often shows up as a use after free instead of vanishing
# into the interpreter's own pools. Every ASan or UBSan report stops the run
# (halt_on_error); none is suppressed.
#
# Leaks are checked in a second pass. The interpreter never frees everything
# at exit (interned strings, static type caches, NumPy's and the
# interpreter's module state), and every allocation the module makes is
# reached from interpreter frames, so LeakSanitizer's suppressions, which
# match any frame of a stack, cannot single the interpreter's blocks out.
# The first pass therefore runs with detect_leaks=0. The second reruns the
# repeated-call cases of tests/extension/test_leaks.py (every function, success and
# every family of failure) with full allocation stacks, and
# tools/lsan_filter.py fails the run on any leaked block allocated from the
# extension outside its import; the interpreter's own blocks are counted and
# ignored. Full stacks need the slow unwinder (the interpreter has no frame
# pointers), which is why that pass makes only a few calls per case: one
# leaked block is enough to be named.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
venv=$root/build/sanitize-venv
builddir=$root/build/sanitize
logs=$root/build/sanitize-logs

if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
# The build tools, the test tools, and the model package's run-time
# dependencies with the sweep extra's dask.distributed (the package itself is
# installed without them below); the sweep tests' worker processes inherit
# the preloaded runtimes, so the runs they do are checked too.
"${pip[@]}" meson-python meson ninja numpy pytest hypothesis xarray h5netcdf h5py matplotlib scipy "dask[distributed]"
# --no-build-isolation builds against the venv's NumPy and tools;
# -Dsanitize=true adds -fsanitize=address,undefined (see meson.build).
jobs=()
[ -z "${MOVIFRONT_BUILD_JOBS:-}" ] || jobs=(-Ccompile-args="-j$MOVIFRONT_BUILD_JOBS")
"${pip[@]}" --no-build-isolation --force-reinstall --no-deps "${jobs[@]}" \
    -Cbuild-dir="$builddir" -Csetup-args=-Dsanitize=true "$root"

so=$(find "$venv" -name 'movifront.cpython*.so' | head -n1)
asan=$(ldd "$so" | awk '/libasan\.so/ {print $3; exit}')
ubsan=$(ldd "$so" | awk '/libubsan\.so/ {print $3; exit}')
if [ -z "$asan" ] || [ -z "$ubsan" ]; then
    echo "sanitize: $so is not linked against libasan/libubsan" >&2
    exit 1
fi

rm -rf "$logs" && mkdir -p "$logs"
cd "$root"
export LD_PRELOAD="$asan:$ubsan"
export PYTHONMALLOC=malloc
common="halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:report_error_type=1"

failed=0
# Reports go to files: pytest captures the tests' stderr, and a report that
# halts the interpreter would otherwise vanish with the capture.
# The "big" tests (grids of thousands of points, seconds each; a thousand
# fits of a calibration; clusters waited on for their time limits) would take
# minutes under the sanitizers and exercise no native code path the small
# cases miss; the plain runs of the suite run them.
echo "sanitize: pass 1, the whole test suite but its big grids"
ASAN_OPTIONS="$common:detect_leaks=0:log_path=$logs/pass1" \
UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/pass1" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not big" "$root/tests" "$@" || failed=1

echo "sanitize: pass 2, leak check of repeated calls"
ASAN_OPTIONS="$common:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:log_path=$logs/asan" \
UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/pass2" \
LSAN_OPTIONS="exitcode=0" MOVIFRONT_LEAK_CALLS=3 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/extension/test_leaks.py" -k repeated || failed=1

unset LD_PRELOAD PYTHONMALLOC
shopt -s nullglob
for f in "$logs"/*; do
    if grep -q 'ERROR: AddressSanitizer\|runtime error:\|ERROR: UndefinedBehaviorSanitizer' "$f"; then
        echo "--- $f" >&2
        cat "$f" >&2
        failed=1
    fi
done
reports=("$logs"/asan.*)
if [ "${#reports[@]}" -eq 0 ]; then
    echo "sanitize: LeakSanitizer found no leaked block at all"
else
    "$venv/bin/python" "$root/tools/lsan_filter.py" "$root" "${reports[@]}" || failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "sanitize: FAILED" >&2
    exit 1
fi
echo "sanitize: test suite passed under ASan+UBSan, no leak from movifront"
