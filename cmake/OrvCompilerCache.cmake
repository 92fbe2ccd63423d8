# The compiler cache: ccache, where the machine has it (scripts/setup.sh installs it), for every
# compiler this build runs (the host's, clang for the fuzzers, mingw-w64 for Windows). Its cache
# lives where ccache keeps it, outside the clone ($XDG_CACHE_HOME/ccache, else ~/.cache/ccache,
# unless the user's ccache configuration says otherwise), so a second clone of the same tree, or
# a build directory made afresh, compiles nothing that was compiled before:
#
# - paths below the source tree are taken relative to it (CCACHE_BASEDIR), and the debug
#   information names the tree as "." (-fdebug-prefix-map), so the clone's place is in no hash;
# - nothing the build passes to the compiler holds a path of the build directory: the tests are
#   told where the programs they start are through CTest's environment (tests/CMakeLists.txt);
# - the precompiled headers of the tests are cacheable, which needs the sloppiness ccache's manual
#   asks for them (pch_defines, time_macros; the ctime and mtime ones because the precompiled
#   header is made moments before its first use). Nothing here uses __DATE__ or __TIME__.
#
# A launcher given on the command line (CMAKE_<LANG>_COMPILER_LAUNCHER) that is ccache gets the
# same settings; any other launcher is left as it is. ORV_CCACHE=OFF builds without a cache.
option(ORV_CCACHE "Compile through ccache, when the machine has it" ON)

if(ORV_CCACHE)
    find_program(ORV_CCACHE_PROGRAM ccache)
endif()

if(ORV_CCACHE AND ORV_CCACHE_PROGRAM)
    set(orv_ccache_launcher ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_ctime,include_file_mtime
        ${ORV_CCACHE_PROGRAM})
    foreach(lang C CXX)
        set(given "${CMAKE_${lang}_COMPILER_LAUNCHER}")
        get_filename_component(given_name "${given}" NAME_WE)
        if(given STREQUAL "" OR given_name STREQUAL "ccache")
            # A plain variable over the cache entry: every target made from here on takes it.
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${orv_ccache_launcher})
        endif()
    endforeach()
    add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()
