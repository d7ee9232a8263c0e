#!/usr/bin/env bash
# Runs the test suite for every supported Python with its default build and,
# where NumPy has wheels for it, with other NumPy releases at run time, and
# prints one line per cell: Python, NumPy headers of the build, NumPy at run
# time, result, time. Each cell is one tools/leg.sh run (fresh venv, isolated
# build); a Python missing on the machine shows as skipped.
#
#   bash tools/matrix.sh [JOBS]      (default 3 cells at once)
#
# Logs are build/matrix/<cell>.log.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-3}
logs=$root/build/matrix
rm -rf "$logs" && mkdir -p "$logs"

# python, NumPy requirement at run time ("-": what pip picks)
cells=(
    "python3.8 -" "python3.8 numpy==1.22.4"
    "python3.9 -" "python3.9 numpy==1.26.4"
    "python3.10 -" "python3.10 numpy==1.26.4" "python3.10 numpy==1.22.4"
    "python3.11 -" "python3.11 numpy==1.26.4"
    "python3.12 -" "python3.12 numpy==1.26.4"
    "python3.13 -"
)

run_cell() {
    local py=$1 req=$2 log=$logs/$1_$(printf %s "$2" | tr -c 'A-Za-z0-9.\n' _).log
    local start=$SECONDS
    bash "$root/tools/leg.sh" "$py" "$req" > "$log" 2>&1
    local status=$?
    echo "$status $((SECONDS - start))" > "$log.status"
}

running=0
for cell in "${cells[@]}"; do
    # shellcheck disable=SC2086
    run_cell $cell &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

printf '%-8s %-14s %-14s %-40s %s\n' Python "build headers" "run-time NumPy" result time
for cell in "${cells[@]}"; do
    # shellcheck disable=SC2086
    set -- $cell
    log=$logs/$1_$(printf %s "$2" | tr -c 'A-Za-z0-9.\n' _).log
    read -r status secs < "$log.status"
    if grep -q "skipped, no such interpreter" "$log"; then
        printf '%-8s %-14s %-14s %-40s\n' "${1#python}" - - "skipped (no interpreter)"
        continue
    fi
    headers=$(sed -n 's/^leg .*NumPy headers \([^,]*\),.*/\1/p' "$log")
    numpy=$(sed -n 's/^leg .*, NumPy \([^ ]*\) at run time.*/\1/p' "$log")
    result=$(grep -E '^[0-9]+ (passed|failed)|^(FAILED|ERROR)' "$log" | grep -E ' in [0-9.]+s' | tail -n1)
    [ "$status" = 0 ] || result="FAIL ($result)"
    printf '%-8s %-14s %-14s %-40s %s s\n' "${1#python}" "${headers:-?}" "${numpy:-?}" "${result:-install failed}" "$secs"
done
