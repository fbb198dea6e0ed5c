#!/usr/bin/env bash
# Builds the Debian package from a build folder (default: build, already built) and checks
# it: lintian, the desktop entry, the AppStream metadata, the files and links it holds, and
# that every place naming the version agrees. Run as root, it then installs the package with
# apt, runs the end-to-end tests of the "coach" edition, the command line and the single
# running copy against /usr/bin/morvane, and removes the package again. Any failure fails
# the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "== Debian package"
rm -f "$build"/morvane_*_amd64.deb
(cd "$build" && cpack -G DEB >cpack.log) || { cat "$build/cpack.log"; exit 1; }
debs=("$build"/morvane_*_amd64.deb)
deb=$(realpath "${debs[0]}")
echo "built $deb"
dpkg-deb --info "$deb"

echo "== lintian"
# lintian exits non-zero when it reports an error; warnings are shown.
lintian --info --display-level ">=warning" "$deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root"

echo "== desktop entry and AppStream metadata"
desktop-file-validate "$root/usr/share/applications/org.morvane.Morvane.desktop"
grep -qx 'StartupWMClass=org.morvane.Morvane' "$root/usr/share/applications/org.morvane.Morvane.desktop"
grep -qx 'Exec="/usr/bin/morvane"' "$root/usr/share/applications/org.morvane.Morvane.desktop"
# --no-net: the screenshot's web address is not fetched.
appstreamcli validate --no-net "$root/usr/share/metainfo/org.morvane.Morvane.metainfo.xml"

echo "== files"
fail() { echo "package: $*" >&2; exit 1; }
for f in usr/bin/morvane usr/share/morvane/app/index.html usr/share/doc/morvane/copyright \
  usr/share/doc/morvane/changelog.gz usr/share/man/man1/morvane.1.gz \
  usr/share/icons/hicolor/scalable/apps/org.morvane.Morvane.svg; do
  [ -f "$root/$f" ] || fail "$f is missing"
done
for size in 16 24 32 48 64 128 256 512; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/org.morvane.Morvane.png"
  file -b "$png" | grep -q "PNG image data, $size x $size" || fail "no ${size}x${size} icon: $(file -b "$png" 2>&1)"
done
for tool in ffmpeg ffprobe; do
  link="$root/usr/share/morvane/bin/$tool"
  [ -L "$link" ] || fail "usr/share/morvane/bin/$tool is not a link"
  target=$(readlink "$link")
  [ "$(realpath -m "/usr/share/morvane/bin/$target")" = "/usr/bin/$tool" ] || fail "$tool links to $target"
done

echo "== one version everywhere"
version=$("$build/shell/morvane" --version | sed -n 's/^morvane //p')
[ -n "$version" ] || fail "morvane --version printed no version"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version is not $version"
zcat "$root/usr/share/doc/morvane/changelog.gz" | head -1 | grep -q "^morvane ($version) " ||
  fail "the changelog's newest entry is not $version"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.morvane.Morvane.metainfo.xml" ||
  fail "the AppStream metadata has no release $version"
grep -q '^Recommends: ffmpeg$' <(dpkg-deb --field "$deb") || fail "ffmpeg is not recommended"
for dep in libgtk-4-1 libwebkitgtk-6.0-4 gstreamer1.0-plugins-good gstreamer1.0-libav glib-networking; do
  dpkg-deb --field "$deb" Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep"
done

echo "== installed with apt"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root (CI runs this as root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' morvane 2>/dev/null | grep -q "ok installed"; then
  echo "skipped: a morvane package is installed on this machine already; it is left alone"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt_get=(apt-get -o DPkg::Lock::Timeout=300 -y)
remove() {
  "${apt_get[@]}" remove morvane >/dev/null || echo "package: could not remove morvane" >&2
  rm -rf "$scratch"
}
trap remove EXIT
"${apt_get[@]}" install "$deb"
[ -x /usr/bin/morvane ] || fail "/usr/bin/morvane is not installed"
MORVANE_TEST_INSTALLED_PREFIX=/usr "$build/tests/e2e/morvane_e2e_tests" \
  --gtest_filter='Coach.*:Installation.*:CommandLine.*:SingleInstance.*:InstalledPackage.*'
trap - EXIT
"${apt_get[@]}" remove morvane
rm -rf "$scratch"
[ ! -e /usr/bin/morvane ] || fail "/usr/bin/morvane is still there after removal"
echo "== package tests passed"
