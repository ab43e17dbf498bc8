#!/bin/bash
# One compile of the macOS check (called by run.sh): source $1, relative to
# the project's root; writes its messages and its exit status beside the
# other logs.
rel=$1
root=$MACOS_CHECK_ROOT
out=$MACOS_CHECK_OUT
here=$MACOS_CHECK_HERE
args="$out/args/$rel.args"
[ -f "$args" ] || args="$out/args/default.args"
mapfile -t flags <"$args"
logs=$MACOS_CHECK_LOGS
log="$logs/$rel.txt"
mkdir -p "$(dirname "$log")"

# The processor: this machine's (x86-64), or arm64 as on Apple silicon
# (clang's aarch64 target with the Debian cross headers of the C and C++
# libraries; the other libraries' few processor-specific headers are read
# from this machine's folder behind them).
arch_flags=()
if [ "${MACOS_CHECK_ARCH:-x86_64}" = arm64 ]; then
  arch_flags=(--target=aarch64-linux-gnu -D__arm64__=1 -idirafter /usr/include/x86_64-linux-gnu)
fi

# A Mac build: Apple's platform macros instead of Linux's, the stand-ins
# and the blocked headers ahead of every other folder, and the prelude
# (poisoned names) ahead of the source.
"$MACOS_CHECK_CXX" -fsyntax-only -std=c++20 -Wall -Wextra "${arch_flags[@]}" \
  -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -U__unix__ -U__unix -Uunix -U__ELF__ \
  -D__APPLE__=1 -D__MACH__=1 \
  -I"$here/include" -I"$out/linux-only" \
  "${flags[@]}" \
  -include "$here/prelude.h" \
  "$root/$rel" >"$log" 2>&1
echo $? >"$logs/$rel.status"
