#!/usr/bin/env bash
# Sets everything up, builds Morvane, installs it into a local prefix (build/install, or
# $MORVANE_PREFIX) and starts the installed "coach" edition. Its library is MORVANE_HOME
# when that is set, else the library chosen last time, else the videos folder + "Morvane"
# (usually ~/Videos/Morvane), which the first start creates.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target morvane_installation

prefix="${MORVANE_PREFIX:-$PWD/build/install}"
cmake --install build --prefix "$prefix"

exec "$prefix/bin/morvane"
