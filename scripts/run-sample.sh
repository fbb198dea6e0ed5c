#!/usr/bin/env bash
# Sets everything up, builds Morvane and runs it on the bundled sample library.
# The library is laid out like a club drive: build/sample-library/ holds the morvane
# executable beside app/. The sample's data is copied there once; the page is refreshed
# on every run, so edits made through the page survive.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target morvane

library=build/sample-library
mkdir -p "$library"
cp -rn sample/. "$library"/
rm -rf "$library/app" && cp -r sample/app "$library/app"
cp build/shell/morvane "$library/morvane"

exec "$library/morvane"
