#!/bin/sh
# Makes a virtual environment at VENV with the ASC MHL reference tool installed from WHEEL,
# on Debian's Python and its packages (the tool's dependencies), unless it is there already.
# Tests use the tool as an independent judge of the histories the import writes.
# Usage: ascmhl-venv.sh VENV WHEEL. Exits non-zero, saying why, when it cannot.
set -eu
venv=$1
wheel=$2
[ -x "$venv/bin/ascmhl-debug" ] && exit 0
[ -f "$wheel" ] || { echo "no ASC MHL wheel at $wheel" >&2; exit 1; }
for module in venv click lxml packaging pathspec requests xxhash dateutil; do
  /usr/bin/python3 -c "import $module" 2>/dev/null ||
    { echo "Debian's python3 lacks the module $module (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$(dirname "$venv")"
# Tests run in parallel: one makes it, the others wait for it.
exec 9>"$venv.lock"
flock 9
[ -x "$venv/bin/ascmhl-debug" ] && exit 0
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-index --no-deps "$wheel"
