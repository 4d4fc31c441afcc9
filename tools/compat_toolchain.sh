#!/bin/bash
# A C and C++ compiler for wheels that run on glibc 2.28 and later (manylinux_2_28): zig's
# clang (the ziglang package from PyPI) links against zig's stubs of glibc 2.28, so no symbol
# of a newer glibc can be used, and links its libc++ into each shared object statically, so no
# libstdc++ is needed at all (the unwinder is the system's libgcc_s, see below).
#
#   tools/compat_toolchain.sh DIR
#
# installs ziglang into DIR/venv (once) and writes DIR/bin/cc and DIR/bin/c++, which call zig
# for that target. Zig keeps what it compiles for itself (its libc++, the glibc stubs) in
# DIR/zig-cache, so the first compile takes a minute and the later ones do not.
set -euo pipefail

ZIGLANG_VERSION=0.17.1
TARGET=x86_64-linux-gnu.2.28

dir=$(mkdir -p "$1" && cd "$1" && pwd)
python=${PYTHON:-python3}

if ! "$dir/venv/bin/python" -c "import ziglang" 2>/dev/null; then
    "$python" -m venv "$dir/venv"
    "$dir/venv/bin/python" -m pip install -q --disable-pip-version-check "ziglang==$ZIGLANG_VERSION"
fi
zig=$("$dir/venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

# C++ shared objects unwind with the system's libgcc_s (in every manylinux set), not with the
# copy of LLVM's libunwind that zig would link in: glibc ends a thread (pthread_exit, as the
# interpreter does to a daemon thread that asks for its lock at exit) by unwinding it with
# libgcc_s, and the modules' handlers that catch that unwinding must read its frames with the
# same unwinder, or they crash. The link names libgcc_s.so.1 only; no newer symbol than the
# unwinder's GCC_3.0 set is taken from it.
libgcc_s=$(ldconfig -p 2>/dev/null | sed -n 's/^\s*libgcc_s\.so\.1 (libc6,x86-64) => //p' | head -n1)
[ -n "$libgcc_s" ] || libgcc_s=$(gcc -print-file-name=libgcc_s.so.1 2>/dev/null || true)
[ -f "$libgcc_s" ] || { echo "libgcc_s.so.1 not found (ldconfig -p)"; exit 1; }

mkdir -p "$dir/bin" "$dir/zig-cache"
for tool in cc c++; do
    unwinder=""
    [ "$tool" = c++ ] && unwinder="$libgcc_s"
    cat >"$dir/bin/$tool.tmp" <<WRAPPER
#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR="$dir/zig-cache" ZIG_LOCAL_CACHE_DIR="$dir/zig-cache"
case " \$* " in
    *" -shared "*) [ -n "$unwinder" ] && exec "$zig" $tool -target $TARGET "\$@" "$unwinder" ;;
esac
exec "$zig" $tool -target $TARGET "\$@"
WRAPPER
    chmod +x "$dir/bin/$tool.tmp"
    mv "$dir/bin/$tool.tmp" "$dir/bin/$tool"
done
# CMake and configure scripts look for ar and ranlib beside the compiler
for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$dir/bin/$tool"
    chmod +x "$dir/bin/$tool"
done
# What zig c++ links into every C++ shared object it makes: LLVM's libc++, libc++abi and
# compiler-rt, all under one licence; tools/wheel_licences.py puts it in the wheel.
mkdir -p "$dir/linked-in"
cp "$(dirname "$zig")/lib/libcxx/LICENSE.TXT" "$dir/linked-in/llvm-runtimes.txt"
cat >"$dir/linked-in/llvm-runtimes.about" <<ABOUT
LLVM's libc++, libc++abi and compiler-rt, as shipped in zig $("$zig" version) (ziglang on PyPI)
Apache-2.0 WITH LLVM-exception
ABOUT
echo "$dir/bin/cc, $dir/bin/c++: zig $("$zig" version), target $TARGET"
