#!/usr/bin/env bash
# Lays out a portable "club" library from a build: DEST/Morvane holds the morvane
# executable beside the page (app/, from sample/app) and an empty tools/bin/ for ffmpeg and
# ffprobe. Started from there, Morvane runs as the "club" edition with that folder as its
# library, on any Debian 12 machine with GTK 4 and WebKitGTK 6.0 installed.
#
#   bash scripts/make-club-folder.sh DEST [BUILD_DIR]
#
# BUILD_DIR is the CMake build folder (default: build); build the host first with
# cmake --build build --target morvane. DEST/Morvane must not exist yet or be empty: the
# script never writes over a library.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DEST [BUILD_DIR]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
build=${2:-$source_dir/build}
exe="$build/shell/morvane"
folder="$dest/Morvane"

if [ ! -x "$exe" ]; then
  echo "$0: no built host at $exe (run: cmake --build $build --target morvane)" >&2
  exit 1
fi
if [ -e "$folder" ] || [ -L "$folder" ]; then
  if [ ! -d "$folder" ] || [ -L "$folder" ] || [ -n "$(ls -A "$folder")" ]; then
    echo "$0: $folder already exists and is not an empty folder; nothing was changed" >&2
    exit 1
  fi
fi

mkdir -p "$folder/tools/bin"
cp -R "$source_dir/sample/app" "$folder/app"
# Without debugging information the executable is a fraction of its size on the drive.
strip --strip-unneeded -o "$folder/morvane" "$exe"
chmod 755 "$folder/morvane"
echo "made $folder"
