# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix); the
# programs run under Wine through cmake/wine-emulator.sh.
#
# The cross prefix (GoogleTest and GoogleMock built for Windows, nlohmann JSON and CLI11 copied)
# is made by scripts/build-windows-prefix; set ORV_WINDOWS_PREFIX to use one elsewhere.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The "-posix" compilers use the POSIX threads model (winpthreads). The plain names are the
# win32-threads variant, whose C++ library has no std::thread, std::mutex or
# std::condition_variable.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Everything static, so an .exe needs none of the toolchain's DLLs (libstdc++, libgcc,
# libwinpthread) beside it, under Wine or on a real Windows machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

get_filename_component(_orv_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED ENV{ORV_WINDOWS_PREFIX})
    set(ORV_WINDOWS_PREFIX "$ENV{ORV_WINDOWS_PREFIX}")
elseif(NOT ORV_WINDOWS_PREFIX)
    set(ORV_WINDOWS_PREFIX "${_orv_source_dir}/build/windows-prefix")
endif()
# try_compile projects read this file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WINDOWS_PREFIX)

# Headers, libraries and CMake packages come from the mingw-w64 sysroot and the cross prefix only:
# the build machine's /usr/include holds glibc's headers, which must never shadow mingw's.
# Programs (the compilers, cmake's helpers) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH "${ORV_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, gtest_discover_tests and add_test run the cross-built programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_orv_source_dir}/cmake/wine-emulator.sh")
