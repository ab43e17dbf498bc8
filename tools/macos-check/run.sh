#!/bin/bash
# The macOS check: compiles every C++ source of the project for syntax only,
# as a Mac build sees it (see README.md in this folder).
#   run.sh [OUT_DIR [JOBS]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build-macos-check}
jobs=${2:-4}
cxx=${MACOS_CHECK_CXX:-clang++}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# 1. The include folders and definitions of every source, from a configured
#    build with every optional part (nothing is built there).
if ! cmake -S "$root" -B "$out/cmake" -G Ninja -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER="$cxx" -DPIXELFUND_TESTS=ON -DPIXELFUND_BENCH=ON \
    -DPIXELFUND_FUZZ=ON -DPIXELFUND_WITH_TSK=ON >"$out/cmake.log" 2>&1; then
  cat "$out/cmake.log"
  exit 1
fi
rm -rf "$out/args"
cmake -DDB="$out/cmake/compile_commands.json" -DROOT="$root" -DOUT="$out/args" \
  -P "$here/compile_flags.cmake"

# 2. Homebrew's tcl-tk is Tcl/Tk 9: a configure that finds a Tk 9 first on
#    the pkg-config path must stop with its message.
rm -rf "$out/tk9"
mkdir -p "$out/tk9/pkgconfig" "$out/tk9/include" "$out/tk9/lib"
for m in tcl tk; do
  printf 'prefix=%s\nName: %s\nDescription: Tcl/Tk 9 stand-in\nVersion: 9.0.1\nLibs: -L${prefix}/lib -l%s9.0\nCflags: -I${prefix}/include\n' \
    "$out/tk9" "$m" "$m" >"$out/tk9/pkgconfig/$m.pc"
done
tk9_ok=1
if PKG_CONFIG_PATH="$out/tk9/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" cmake -S "$root" \
    -B "$out/tk9/build" -G Ninja >"$out/tk9/cmake.log" 2>&1; then
  tk9_ok=0
  echo "=== FAILED: the configure against Tcl/Tk 9 went through"
elif ! grep -q "needs Tcl/Tk 8.6" "$out/tk9/cmake.log"; then
  tk9_ok=0
  echo "=== FAILED: the configure against Tcl/Tk 9 stopped without saying why"
  cat "$out/tk9/cmake.log"
fi

# 3. Headers that a Mac does not have stop the compile.
rm -rf "$out/linux-only"
while read -r h; do
  case $h in '' | '#'*) continue ;; esac
  mkdir -p "$(dirname "$out/linux-only/$h")"
  printf '#error "<%s> does not exist on macOS"\n' "$h" >"$out/linux-only/$h"
done <"$here/linux-only-headers.txt"

# 4. Every source of the tree, found anew each time.
mapfile -t sources < <(cd "$root" && find . \
  \( -path ./.git -o -path './build*' -o -path ./tools/macos-check \) -prune -o \
  \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' \) -type f -print | sed 's|^\./||' | sort)
# The check's own pins of the Apple values it defines.
sources+=(tools/macos-check/pinned_constants.cpp)

# 5. The compiles, side by side, once as an x86-64 Mac and once as an
#    arm64 Mac (Apple silicon) sees them; each leaves its messages and its
#    status.
export MACOS_CHECK_CXX=$cxx MACOS_CHECK_ROOT=$root MACOS_CHECK_OUT=$out MACOS_CHECK_HERE=$here
failed=0
for arch in x86_64 arm64; do
  logs="$out/log-$arch"
  rm -rf "$logs"
  mkdir -p "$logs"
  printf '%s\n' "${sources[@]}" |
    MACOS_CHECK_ARCH=$arch MACOS_CHECK_LOGS=$logs xargs -d '\n' -P "$jobs" -n 1 bash "$here/compile-one.sh" || true
  arch_failed=0
  warned=0
  for rel in "${sources[@]}"; do
    log="$logs/$rel.txt"
    if [ "$(cat "$logs/$rel.status" 2>/dev/null || echo missing)" != 0 ]; then
      arch_failed=$((arch_failed + 1))
      echo "=== FAILED ($arch): $rel"
      cat "$log" 2>/dev/null || true
    elif [ -s "$log" ]; then
      warned=$((warned + 1))
      echo "=== warnings ($arch): $rel"
      cat "$log"
    fi
  done
  echo "macos-check ($arch): ${#sources[@]} sources, $arch_failed failed, $warned with warnings (logs in $logs)"
  failed=$((failed + arch_failed))
done
[ "$tk9_ok" -eq 1 ] && echo "macos-check: a Tcl/Tk 9 stops the configure"
[ "$failed" -eq 0 ] && [ "$tk9_ok" -eq 1 ]
