#!/usr/bin/env bash
# Installs the Debian packages Morvane needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-4-dev libwebkitgtk-6.0-dev
  nlohmann-json3-dev libfontconfig-dev libxxhash-dev xxhash
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick openbox
  ffmpeg gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-dejavu-core
  chromium chromium-driver python3-selenium
  dpkg-dev lintian desktop-file-utils appstream
  librsvg2-common glib-networking gstreamer1.0-plugins-base dbus-daemon x11-utils
  poppler-utils
  mutter sway grim libxkbcommon-dev libwayland-dev libwayland-bin
  clang libclang-rt-14-dev
  python3-venv python3-click python3-lxml python3-packaging python3-pathspec python3-requests
  python3-xxhash python3-dateutil python3-importlib-metadata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
