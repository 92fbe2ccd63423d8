#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing. Run as root on Debian 12.
#   scripts/setup.sh           the Linux build, its tests and benchmarks
#   scripts/setup.sh windows   that, and the Windows cross build run under Wine
#                              (scripts/run-windows-tests)
#   scripts/setup.sh fuzz      that, and the libFuzzer targets (scripts/run-fuzzers)
set -euo pipefail

# openssh-server and lighttpd: the ssh and smart-HTTP servers the sync tests start on the loopback.
# bash-completion is where orv's completion plugs in; man-db and groff-base check orv's man page.
# python3-pytest runs the tests of the Python package over the C interface. ccache is the compiler
# cache every build here goes through (cmake/OrvCompilerCache.cmake).
packages=(cmake g++ make git hostname libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
    pkg-config openssh-server lighttpd bash-completion man-db groff-base python3 python3-pytest ccache)
# The "-posix" mingw-w64 compilers (std::thread and std::mutex need the POSIX threads model),
# GoogleTest's sources to build it for Windows, 64-bit Wine, and winegcc for the git bridge.
windows_packages=(g++-mingw-w64-x86-64-posix googletest wine wine64 wine64-tools)
# clang 16 with libc++ (GCC 12's libstdc++ has a std::expected that no clang here compiles) and
# its compiler runtime, which holds libFuzzer and the sanitizers.
fuzz_packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)

# Node.js and npm: the MCP server's tests drive it with the MCP SDK's client (tests/mcp, which
# installs the SDK into the build tree itself). A Node.js that came with its own npm is kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

case "${1:-}" in
    "") ;;
    windows) packages+=("${windows_packages[@]}") ;;
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    *)
        echo "usage: $0 [windows|fuzz]" >&2
        exit 2
        ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Waits for another installer (a second checkout's setup, say) instead of failing at once.
    apt_lock=(-o DPkg::Lock::Timeout=600)
    apt-get "${apt_lock[@]}" update -qq
    apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
