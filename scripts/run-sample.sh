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

# The page runs ffmpeg and ffprobe from the library's tools/bin: link Debian's there.
mkdir -p "$library/tools/bin"
for tool in ffmpeg ffprobe; do
  [ -e "$library/tools/bin/$tool" ] || [ -L "$library/tools/bin/$tool" ] || ln -s "/usr/bin/$tool" "$library/tools/bin/$tool"
done
# A short test clip, so the "Video info" panel has something to read.
if [ ! -e "$library/videos/sample-clip.mp4" ]; then
  mkdir -p "$library/videos"
  ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=duration=8:size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:duration=8" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
    "$library/videos/sample-clip.mp4"
fi

exec "$library/morvane"
