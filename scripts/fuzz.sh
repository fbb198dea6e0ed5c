#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 60) on its committed corpus.
# Fails on any finding; a crashing input is left in build-fuzz/findings/<target>/.
#   bash scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=(fuzz_resolve_path fuzz_base64 fuzz_http_request fuzz_remote_command fuzz_jsc_values)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp
status=0
for target in "${targets[@]}"; do
  corpus="tests/fuzz/corpus/$target"
  work="build-fuzz/corpus/$target"       # new inputs found in this run
  findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target for ${seconds}s"
  if ! "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$corpus" \
      >"build-fuzz/$target.log" 2>&1; then
    echo "!! $target found a fault:"
    tail -n 60 "build-fuzz/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/$target.log" || true
  fi
done
exit $status
