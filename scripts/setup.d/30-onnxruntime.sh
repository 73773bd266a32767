#!/usr/bin/env bash
# ONNX Runtime for the embedding runner, one pinned version, placed under
# .deps/onnxruntime: the CPU library from the npm package onnxruntime-node
# (taken with `npm pack`, so its install script never runs) and the C/C++
# headers from Debian trixie's libonnxruntime-dev (fetched with a private apt
# configuration; the system's sources and state stay untouched). Debian 12
# packages neither.
set -euo pipefail
cd "$(dirname "$0")/../.."

ORT_VERSION=1.21.1
ORT_NPM_SHA256=94c8c061f889e88894888666af226d92e7d3f84593c30b98bf881b6404d99a17
HEADERS_DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
HEADERS_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

dest=$PWD/.deps/onnxruntime
stamp=$dest/.installed-$ORT_VERSION
if [ -f "$stamp" ]; then exit 0; fi

if ! command -v npm >/dev/null; then
  echo "[setup] installing nodejs and npm" >&2
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

work=$(mktemp -d /tmp/morvex-ort.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "[setup] onnxruntime $ORT_VERSION: library from npm" >&2
(cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
tarball=$work/onnxruntime-node-$ORT_VERSION.tgz
echo "$ORT_NPM_SHA256  $tarball" | sha256sum -c --quiet -
tar -xzf "$tarball" -C "$work" "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"

echo "[setup] onnxruntime headers from Debian trixie" >&2
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
cat > "$apt_dir/sources/trixie.sources" <<SRC
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$apt_dir/sources"
  -o "Dir::State::lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/dev/null" -o "Acquire::Languages=none" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq >/dev/null
(cd "$work" && apt-get "${apt_opts[@]}" download -qq "libonnxruntime-dev=1.21.0+dfsg-1" >/dev/null)
echo "$HEADERS_SHA256  $work/$HEADERS_DEB" | sha256sum -c --quiet -
dpkg-deb -x "$work/$HEADERS_DEB" "$work/dev"

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp -r "$work/dev/usr/include/onnxruntime/." "$dest/include/"
install -m 0755 "$work/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$dest/lib/"
ln -s "libonnxruntime.so.$ORT_VERSION" "$dest/lib/libonnxruntime.so.1"
ln -s "libonnxruntime.so.1" "$dest/lib/libonnxruntime.so"
cp "$work/dev/usr/share/doc/libonnxruntime-dev/copyright" "$dest/COPYRIGHT"
touch "$stamp"
