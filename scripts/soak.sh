#!/usr/bin/env bash
# The long form of the soak test: the real host under 100 times the load CI gives it
# (100,000 bridge requests, 1,000 tool jobs, 10,000 remote exchanges, 100 imports, 100
# report exports), then its descriptors, threads, children and memory compared with the
# levels before. Prints both levels. Needs a build (cmake --build build).
#   bash scripts/soak.sh [scale]      (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
MORVANE_SOAK_SCALE="${1:-100}" build/tests/e2e/morvane_e2e_remote_tests --gtest_filter='Soak.*'
