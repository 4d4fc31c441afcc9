#!/bin/bash
# An older Linux to install the wheel on: a minimal Debian 11 (bullseye, glibc 2.31) root made
# by debootstrap, with CPython 3.11 built inside it from Debian's source package (bullseye's
# own Python is 3.9, older than avgspec supports), so that nothing in it comes from this
# newer system.
#
#   tools/old_root.sh ROOT DOWNLOADS
#
# Made once: a finished root has ROOT/.avgspec-root, and later calls return at once.
# tools/old_root_run.sh runs a command inside it. Needs root and debootstrap.
set -euo pipefail

SUITE=bullseye
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
PY_VERSION=3.11.2
PY_TARBALL=python3.11_$PY_VERSION.orig.tar.gz
PY_SHA256=2411c74bda5bbcfcddaf4531f66d1adc73f247f529aee981b029513aefdbf849
# What building CPython with pip's needs (ssl, zlib, ctypes, bz2, lzma, sqlite) takes.
PACKAGES=build-essential,ca-certificates,libssl-dev,zlib1g-dev,libffi-dev,libbz2-dev,liblzma-dev,libsqlite3-dev
JOBS=${JOBS:-2}

root=$(mkdir -p "$1" && cd "$1" && pwd)
downloads=$(mkdir -p "$2" && cd "$2" && pwd)
[ -f "$root/.avgspec-root" ] && { echo "$root: ready"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "making the old root takes root (debootstrap, chroot)"; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is missing (apt-get install debootstrap)"; exit 1; }

log="$root.log"
: >"$log"
if [ ! -x "$root/usr/bin/gcc" ]; then
    rm -rf "$root" && mkdir -p "$root"
    debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$root" "$MIRROR" >>"$log" 2>&1 \
        || { tail -n 30 "$log"; echo "debootstrap failed"; exit 1; }
fi

if ! echo "$PY_SHA256  $downloads/$PY_TARBALL" | sha256sum -c --status 2>/dev/null; then
    curl -sSf --retry 3 -o "$downloads/$PY_TARBALL.part" "$MIRROR/pool/main/p/python3.11/$PY_TARBALL"
    mv "$downloads/$PY_TARBALL.part" "$downloads/$PY_TARBALL"
    echo "$PY_SHA256  $downloads/$PY_TARBALL" | sha256sum -c --quiet
fi
rm -rf "$root/tmp/python-src" && mkdir -p "$root/tmp/python-src"
tar -xzf "$downloads/$PY_TARBALL" -C "$root/tmp/python-src" --strip-components=1
# without optimisations that cost build time (PGO, LTO): the interpreter only has to run pip
# and the checks
script=$(mktemp -d "$root/tmp/build.XXXXXX")/build.sh
cat >"$script" <<BUILD
set -e
cd /tmp/python-src
./configure --prefix=/opt/python3.11 --without-doc-strings
make -j $JOBS
make install
BUILD
tools=$(dirname "$0")
"$tools/old_root_run.sh" "$root" sh "${script#"$root"}" >>"$log" 2>&1 \
    || { tail -n 30 "$log"; echo "building CPython $PY_VERSION in $root failed"; exit 1; }
rm -rf "$root/tmp/python-src" "$(dirname "$script")"
"$tools/old_root_run.sh" "$root" /opt/python3.11/bin/python3.11 -c "import ssl, ctypes, zlib, bz2, lzma"
touch "$root/.avgspec-root"
echo "$root: Debian $(cat "$root/etc/debian_version"), $("$tools/old_root_run.sh" "$root" ldd --version | head -n1)"
