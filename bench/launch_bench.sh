#!/usr/bin/env bash
# Launch time of the host against the smallest WebKitGTK host, on the same page.
#
# Usage: launch_bench.sh MORVANE BARE_HOST [RUNS]
#
# Measures the wall time from starting the process to its first finished page load:
#   morvane    the "club" library in a temporary folder (the executable beside app/), with
#              PELLIX_TEST_JS returning at once and PELLIX_TEST_EXIT=1; the moment is the
#              "TEST RESULT:" line, written one script round trip after the load finished;
#   bare host  morvane_bare_host on the same app/index.html; the moment is its "LOADED"
#              line, written when the load finished.
# Both run RUNS times (default 10), interleaved and alternating which goes first, after one
# unreported warm-up launch each. They inherit this script's environment, so run it with
# DISPLAY, HOME and XDG_* already set (bench/run.sh does).
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME and awk use "." as the decimal point

if [[ $# -lt 2 ]]; then
    echo "usage: $0 MORVANE BARE_HOST [RUNS]" >&2
    exit 2
fi
morvane=$(realpath "$1")
bare=$(realpath "$2")
runs=${3:-10}
timeout_s=60

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-launch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/library/app"
cp "$morvane" "$work/library/morvane"
cat >"$work/library/app/index.html" <<'EOF'
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Launch benchmark</title>
<style>
  body { font: 15px system-ui, sans-serif; margin: 2em; color: #222; }
  h1 { font-size: 1.6em; }
  .card { border: 1px solid #ccc; border-radius: 6px; padding: 1em; margin: 1em 0; }
</style>
</head>
<body>
<h1>Launch benchmark</h1>
<div class="card"><p>A small page: some text, a style sheet, one script.</p></div>
<script>document.body.dataset.ready = "1";</script>
</body>
</html>
EOF
echo 'return "ok";' >"$work/return.js"
page="$work/library/app/index.html"

# Prints the milliseconds from the start of the command to its first line that starts with
# the marker, or "fail". Waits for the command to end either way.
time_to_line() {
    local marker=$1
    shift
    local start=$EPOCHREALTIME seen="" line
    while IFS= read -r line; do
        if [[ -z $seen && $line == "$marker"* ]]; then seen=$EPOCHREALTIME; fi
    done < <(timeout "$timeout_s" "$@" 2>/dev/null)
    if [[ -z $seen ]]; then
        echo fail
    else
        awk -v a="$start" -v b="$seen" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
    fi
}

launch_morvane() {
    PELLIX_TEST_JS="$work/return.js" PELLIX_TEST_EXIT=1 time_to_line "TEST RESULT:" "$work/library/morvane"
}
launch_bare() {
    time_to_line "LOADED" "$bare" "$page"
}

# Warm-up: the first launch fills caches (fonts, shaders, WebKit's own) for both.
launch_morvane >/dev/null
launch_bare >/dev/null

morvane_ms=()
bare_ms=()
for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
        m=$(launch_morvane)
        b=$(launch_bare)
    else
        b=$(launch_bare)
        m=$(launch_morvane)
    fi
    if [[ $m == fail || $b == fail ]]; then
        echo "launch_bench: a launch did not reach its first finished load (morvane: $m, bare: $b)" >&2
        exit 1
    fi
    morvane_ms+=("$m")
    bare_ms+=("$b")
done

# Medians of both, and the median of the ratios of the launches made side by side.
awk -v m="${morvane_ms[*]}" -v b="${bare_ms[*]}" -v runs="$runs" '
function median(list, n,    sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
        t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
    }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}
BEGIN {
    n = split(m, mm, " "); split(b, bb, " ")
    for (i = 1; i <= n; i++) r[i] = mm[i] / bb[i]
    printf "Launch to first finished load, %d runs each, interleaved (ms)\n", runs
    printf "%-12s %9s %9s %9s\n", "", "median", "min", "max"
    lo = hi = mm[1]; for (i = 1; i <= n; i++) { if (mm[i] < lo) lo = mm[i]; if (mm[i] > hi) hi = mm[i] }
    printf "%-12s %9.1f %9.1f %9.1f\n", "morvane", median(mm, n), lo, hi
    lo = hi = bb[1]; for (i = 1; i <= n; i++) { if (bb[i] < lo) lo = bb[i]; if (bb[i] > hi) hi = bb[i] }
    printf "%-12s %9.1f %9.1f %9.1f\n", "bare host", median(bb, n), lo, hi
    ratio = median(r, n)
    # The 95 % confidence interval of the median ratio: order statistics n/2 -/+ 0.98 sqrt(n)
    # (the full range below 6 runs), as bench/Spread.h does for the other benchmarks.
    for (i = 1; i <= n; i++) sr[i] = r[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && sr[j - 1] > sr[j]; j--) { t = sr[j]; sr[j] = sr[j - 1]; sr[j - 1] = t }
    lo = 1; hi = n
    if (n >= 6) {
        lo = int(n / 2 - 0.98 * sqrt(n)); if (lo < 1) lo = 1
        hi = n / 2 + 1 + 0.98 * sqrt(n); hi = (hi == int(hi)) ? hi : int(hi) + 1; if (hi > n) hi = n
    }
    printf "ratio (median of side-by-side pairs): %.2fx, target 1.10x: %s; spread %.2fx [%.2f-%.2f], %d runs\n", \
        ratio, ratio <= 1.10 ? "met" : "MISSED", ratio, sr[lo], sr[hi], n
    printf "each run, morvane/bare:"
    for (i = 1; i <= n; i++) printf " %.0f/%.0f", mm[i], bb[i]
    printf "\n"
}'
