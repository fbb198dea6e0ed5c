#!/usr/bin/env bash
# Builds the host and its benchmarks (RelWithDebInfo), starts a private Xvfb and runs every
# benchmark in one clean environment. See docs/benchmarks.md.
#
# The benchmarks that measure the host against an anchor in the same run (bridge, PDF,
# launch) all do it the same way: host and anchor interleaved, which goes first alternating;
# at least the minimum number of repetitions, then more until the median of the side-by-side
# ratios is known to ±2 % (95 % confidence, order statistics), at most the maximum; they
# print the median with that interval. The load average is printed with each section.
#
# Usage: bench/run.sh [BUILD_DIR]      (default: build-bench beside this folder)
# Environment: BRIDGE_REPETITIONS (10, at most BRIDGE_MAX_REPETITIONS = 30),
# BRIDGE_REQUESTS (5000), LAUNCH_RUNS (10), TOOL_JOB_REPETITIONS (5),
# PDF_REPETITIONS (6, at most PDF_MAX_REPETITIONS = 12).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target morvane morvane_bridge_bench morvane_bare_host \
    morvane_library_bench morvane_tool_job_bench morvane_tool_writer morvane_pdf_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-bench.XXXXXX")
xvfb_pid=""
cleanup() {
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
if [[ ! -s $work/display ]]; then
    echo "run.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
display=":$(tr -d '[:space:]' <"$work/display")"

# One environment for every program measured: no user settings, caches or session bus.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
bench_env=(env -i
    PATH="$PATH" LANG=C.UTF-8 TMPDIR="$work"
    DISPLAY="$display" NO_AT_BRIDGE=1
    HOME="$work/home"
    XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
    XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime")

echo "== machine"
echo "cpus: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel: $(uname -r); WebKitGTK $(pkg-config --modversion webkitgtk-6.0); GTK $(pkg-config --modversion gtk4)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "== bridge"
load
"${bench_env[@]}" "$build_dir/bench/morvane_bridge_bench" \
    "${BRIDGE_REPETITIONS:-10}" "${BRIDGE_REQUESTS:-5000}" awaited,pipelined,read \
    "${BRIDGE_MAX_REPETITIONS:-30}" 2>"$work/bridge.log" || {
    cat "$work/bridge.log" >&2
    exit 1
}
echo

echo "== page installation (coach start)"
load
"${bench_env[@]}" "$build_dir/bench/morvane_library_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
echo

echo "== launch"
load
"${bench_env[@]}" "$source_dir/bench/launch_bench.sh" \
    "$build_dir/shell/morvane" "$build_dir/bench/morvane_bare_host" "${LAUNCH_RUNS:-10}"
echo

echo "== tool jobs"
load
"${bench_env[@]}" "$build_dir/bench/morvane_tool_job_bench" "$build_dir/bench/morvane_tool_writer" \
    "${TOOL_JOB_REPETITIONS:-5}"
echo

echo "== PDF reports"
load
"${bench_env[@]}" "$build_dir/bench/morvane_pdf_bench" "${PDF_REPETITIONS:-6}" 20,100 \
    "${PDF_MAX_REPETITIONS:-12}" 2>"$work/pdf.log" || {
    cat "$work/pdf.log" >&2
    exit 1
}
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
