#!/bin/bash
# FFTW 3, double and single precision, built from Debian's source package with the compiler in
# $CC (tools/compat_toolchain.sh's, for the wheel) and installed into PREFIX, with pkg-config
# files in PREFIX/lib/pkgconfig. Configured as Debian configures it for amd64 (SSE2 and AVX
# codelets, Debian's patches applied) less what avgspec does not link (threads, OpenMP, MPI,
# Fortran), so that the wheel computes with the codelets the source build uses.
#
#   CC=... tools/build_fftw.sh DOWNLOADS PREFIX
#
# The source comes from Debian's archive only, checked against the hashes below (those of the
# package's .dsc). PREFIX/share/avgspec-bundled/ keeps the package's copyright file and its
# name and version, for tools/wheel_licences.py.
set -euo pipefail

SOURCE=fftw3
VERSION=3.3.10
REVISION=1
ARCHIVE=${DEBIAN_MIRROR:-http://deb.debian.org/debian}/pool/main/f/fftw3
declare -A SHA256=(
    [fftw3_3.3.10.orig.tar.gz]=56c932549852cddcfafdab3820b0200c7742675be92179e59e6215b340e26467
    [fftw3_3.3.10-1.debian.tar.xz]=a19c2fa4eebb123626a8df89387e3437369d234f68799d3b2c0c9fb84b9ca875
)
JOBS=${JOBS:-2}

downloads=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$(mkdir -p "$2" && cd "$2" && pwd)
: "${CC:?set CC to the compiler to build FFTW with}"

if [ -f "$prefix/lib/pkgconfig/fftw3.pc" ] && [ -f "$prefix/lib/pkgconfig/fftw3f.pc" ]; then
    echo "FFTW already in $prefix"; exit 0
fi

for file in "${!SHA256[@]}"; do
    if ! echo "${SHA256[$file]}  $downloads/$file" | sha256sum -c --status 2>/dev/null; then
        curl -sSf --retry 3 -o "$downloads/$file.part" "$ARCHIVE/$file"
        mv "$downloads/$file.part" "$downloads/$file"
        echo "${SHA256[$file]}  $downloads/$file" | sha256sum -c --quiet
    fi
done

work=$(mktemp -d "$prefix/../fftw-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$downloads/fftw3_$VERSION.orig.tar.gz" -C "$work"
src="$work/fftw-$VERSION"
tar -xJf "$downloads/fftw3_$VERSION-$REVISION.debian.tar.xz" -C "$src"
while read -r patch; do
    [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] && patch -s -p1 -d "$src" <"$src/debian/patches/$patch"
done <"$src/debian/patches/series"

# No -mtune=native (FFTW's default flags): the library runs on machines other than this one.
flags="-O3 -fomit-frame-pointer -fstrict-aliasing"
for precision in double single; do
    case $precision in
        double) simd="--enable-sse2 --enable-avx" ;;
        single) simd="--enable-single --enable-sse --enable-avx" ;;
    esac
    mkdir "$work/$precision"
    log="$work/$precision.log"
    if ! (cd "$work/$precision" &&
          "$src/configure" --prefix="$prefix" --enable-shared --disable-static --disable-fortran \
              --disable-threads --disable-openmp --disable-mpi --disable-doc $simd CFLAGS="$flags" &&
          make -j "$JOBS" && make install-strip) >"$log" 2>&1; then
        tail -n 40 "$log"; echo "building FFTW ($precision) failed"; exit 1
    fi
done
rm -rf "$prefix/bin" "$prefix/share/man" "$prefix/share/info"

mkdir -p "$prefix/share/avgspec-bundled"
cp "$src/debian/copyright" "$prefix/share/avgspec-bundled/$SOURCE.copyright"
echo "$SOURCE $VERSION-$REVISION" >"$prefix/share/avgspec-bundled/$SOURCE.source"
echo "FFTW $VERSION (Debian $VERSION-$REVISION) in $prefix"
