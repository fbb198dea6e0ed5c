#!/usr/bin/env bash
# Sets everything up, builds Morvane with warnings as errors and runs every test: the
# unit tests, the end-to-end tests of the real host under Xvfb, and the unit tests once
# more under AddressSanitizer and UndefinedBehaviorSanitizer, once more under
# ThreadSanitizer (and, when run as root, once more as an unprivileged user), the fuzz
# targets for a short while, then the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON
cmake --build build -j "$jobs"

echo "== unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_WERROR=ON \
  -DMORVANE_SANITIZE=ON -DMORVANE_BUILD_SHELL=OFF
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build-asan/tests/morvane_unit_tests
build-asan/tests/morvane_remote_tests

echo "== unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON \
  -DMORVANE_TSAN=ON -DMORVANE_BUILD_SHELL=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 build-tsan/tests/morvane_unit_tests
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 build-tsan/tests/morvane_remote_tests

echo "== fuzz targets, briefly"
bash scripts/fuzz.sh "${MORVANE_FUZZ_SECONDS:-30}"

# As root every permission check passes, so the unit tests skip the cases about unreadable
# and read-only items. Run them once more as an unprivileged user, from a copy of the test
# binary that user can reach.
if [ "$(id -u)" -eq 0 ]; then
  echo "== unit tests as an unprivileged user"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp build/tests/morvane_unit_tests build/tests/morvane_remote_tests "$scratch/"
  chmod 755 "$scratch" "$scratch/morvane_unit_tests" "$scratch/morvane_remote_tests"
  for tests in morvane_unit_tests morvane_remote_tests; do
    (cd "$scratch" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env HOME="$scratch" TMPDIR=/tmp "./$tests")
  done
fi

# The Debian package: checked always; installed, tested and removed again when run as root.
bash scripts/test-package.sh build

echo "== all tests passed"
