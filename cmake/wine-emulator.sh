#!/bin/sh
# Runs one cross-built Windows program under Wine: the emulator of the mingw-w64 toolchain file.
#
# Every setting below is a default: the windows-cross test preset and scripts/run-windows-tests
# set the same values, and a caller may point them elsewhere. The defaults keep a direct run
# (ctest in the build directory, cmake -E env ...) inside this checkout's build/ directory instead
# of creating a Wine prefix in the caller's home.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# Wine's own diagnostics would otherwise mix with the program's output that tests read.
: "${WINEDEBUG:=-all}"
: "${WINEPREFIX:=$source_dir/build/wine-prefix}"
# No Mono or Gecko installer prompt when the prefix is first made.
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
# The git bridge (tools/wine-git-bridge): git.exe on the Windows search path (WINEPATH), its
# Winelib module where Wine loads builtin modules from (WINEDLLPATH).
bridge_dir="$source_dir/build/wine-git-bridge"
: "${WINEPATH:=$bridge_dir}"
: "${WINEDLLPATH:=$bridge_dir}"
export WINEDEBUG WINEPREFIX WINEDLLOVERRIDES WINEPATH WINEDLLPATH

exec wine "$@"
