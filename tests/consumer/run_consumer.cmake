# Builds and runs the consumer project (cmake -P):
#   MODE=install       install the built library into a fresh prefix, then build the consumer
#                      with find_package and, separately, with the flags pkg-config gives
#   MODE=subdirectory  build the consumer with the library's source tree as a subdirectory, with
#                      none of the packages that only the command line, the tests and the
#                      benchmarks need (CLI11, GoogleTest, Google Benchmark) to be found; and
#                      configure the library on its own without a build type, which is Release
# ORV_SOURCE_DIR, ORV_BUILD_DIR (the configured and built tree), ORV_HEADER_LISTS (its lists of
# public and private headers) and WORK_DIR (emptied first) come from the command line.

foreach(required MODE ORV_SOURCE_DIR ORV_BUILD_DIR ORV_HEADER_LISTS WORK_DIR)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "run_consumer.cmake needs -D${required}=...")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
        string(REPLACE ";" " " shown "${ARGN}")
        message(FATAL_ERROR "failed (${code}): ${shown}")
    endif()
endfunction()

# The consumer (a program and its arguments) runs against a home of its own, with no git
# configuration of the user's; `consumer_env` holds more NAME=VALUE settings for it.
function(run_consumer program)
    file(REMOVE_RECURSE ${WORK_DIR}/home)
    file(WRITE ${WORK_DIR}/gitconfig "")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ORV_HOME=${WORK_DIR}/home GIT_CONFIG_NOSYSTEM=1
            GIT_CONFIG_GLOBAL=${WORK_DIR}/gitconfig ${consumer_env} ${program} ${ARGN}
        RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${program}: ${out}${err}")
    if(NOT code EQUAL 0 OR NOT out STREQUAL "committed on a-quill; sync unset\n")
        message(FATAL_ERROR "the consumer failed (${code})")
    endif()
endfunction()

include(${ORV_HEADER_LISTS})

# Every file under `include_dir`/orv is one of the public headers, and each of them is there.
function(same_headers include_dir what)
    file(GLOB_RECURSE found RELATIVE ${include_dir} ${include_dir}/orv/*)
    list(SORT found)
    set(wanted ${ORV_PUBLIC_HEADERS})
    list(SORT wanted)
    if(NOT found STREQUAL wanted)
        set(extra ${found})
        list(REMOVE_ITEM extra ${wanted})
        set(missing ${wanted})
        list(REMOVE_ITEM missing ${found})
        message(FATAL_ERROR "${what}: not the public headers; extra: ${extra}; missing: ${missing}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_source ${ORV_SOURCE_DIR}/tests/consumer)

if(MODE STREQUAL "install")
    set(prefix ${WORK_DIR}/prefix)
    run(${CMAKE_COMMAND} --install ${ORV_BUILD_DIR} --prefix ${prefix})
    include(GNUInstallDirs)
    # The C interface and the Python package over it, which the build records where it puts.
    file(STRINGS ${ORV_BUILD_DIR}/CMakeCache.txt python_lines REGEX "^ORV_PYTHON(_SITE_DIR)?:")
    foreach(line ${python_lines})
        if(line MATCHES "^(ORV_PYTHON[A-Z_]*):[A-Z]+=(.*)$")
            set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        endif()
    endforeach()
    foreach(installed include/orv/orv.h ${CMAKE_INSTALL_LIBDIR}/liborv.so.0
            ${CMAKE_INSTALL_LIBDIR}/pkgconfig/orv-c.pc ${ORV_PYTHON_SITE_DIR}/orv/__init__.py
            ${ORV_PYTHON_SITE_DIR}/orv/py.typed ${ORV_PYTHON_SITE_DIR}/orv/liborv.so.0)
        if(NOT EXISTS ${prefix}/${installed})
            message(FATAL_ERROR "not installed: ${installed}")
        endif()
    endforeach()
    foreach(installed bin/orv include/orv/orv.hpp include/orv/version.hpp
            include/orv/tracked/payload.hpp include/orv/base/io_error.hpp
            ${CMAKE_INSTALL_MANDIR}/man1/orv.1
            ${CMAKE_INSTALL_DATADIR}/bash-completion/completions/orv
            ${CMAKE_INSTALL_DATADIR}/doc/orv/LICENSE)
        if(NOT EXISTS ${prefix}/${installed})
            message(FATAL_ERROR "not installed: ${installed}")
        endif()
    endforeach()
    # The headers installed are the public ones, every one of them and nothing else.
    same_headers(${prefix}/include "the install")
    run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/build
        -DCMAKE_PREFIX_PATH=${prefix} -DORV_HEADER_LISTS=${ORV_HEADER_LISTS})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
    run_consumer(${WORK_DIR}/build/consumer)
    run_consumer(${WORK_DIR}/build/c_consumer)

    # The Python package as installed finds its library beside itself.
    if(ORV_PYTHON)
        set(consumer_env --unset=ORV_LIBRARY PYTHONDONTWRITEBYTECODE=1
            PYTHONPATH=${prefix}/${ORV_PYTHON_SITE_DIR})
        run_consumer(${ORV_PYTHON} ${consumer_source}/main.py)
        set(consumer_env)
    endif()

    # pkg-config, as a Makefile user would: only the flags orv.pc gives.
    find_program(PKG_CONFIG pkg-config REQUIRED)
    file(GLOB_RECURSE pc_file ${prefix}/*/orv.pc)
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
        ${PKG_CONFIG} --cflags --libs orv
        RESULT_VARIABLE code OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "pkg-config does not know orv")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(c++ -std=c++23 ${consumer_source}/main.cpp -o ${WORK_DIR}/consumer-pkgconfig ${flags})
    run_consumer(${WORK_DIR}/consumer-pkgconfig)
    # ... and what orv-c.pc gives a C program, which then runs with the installed shared library.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
        ${PKG_CONFIG} --cflags --libs orv-c
        RESULT_VARIABLE code OUTPUT_VARIABLE c_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "pkg-config does not know orv-c")
    endif()
    separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
    run(cc -std=c99 -pedantic ${consumer_source}/main.c -o ${WORK_DIR}/c-consumer-pkgconfig
        ${c_flags})
    set(consumer_env LD_LIBRARY_PATH=${prefix}/${CMAKE_INSTALL_LIBDIR})
    run_consumer(${WORK_DIR}/c-consumer-pkgconfig)
    set(consumer_env)
elseif(MODE STREQUAL "subdirectory")
    # find_package of a disabled package fails the configure when it is REQUIRED: the library
    # built as a subdirectory must ask for none of them.
    set(hidden -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
    run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/build
        -DORV_SOURCE_DIR=${ORV_SOURCE_DIR} ${hidden})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
    run_consumer(${WORK_DIR}/build/consumer)
    run_consumer(${WORK_DIR}/build/c_consumer)
    # A subproject reaches the same headers an install holds.
    same_headers(${WORK_DIR}/build/orv/include "the subproject's include directory")
    foreach(not_built orv/orv orv/orv_tests orv/bench_commit)
        if(EXISTS ${WORK_DIR}/build/${not_built})
            message(FATAL_ERROR "built as a subdirectory, but not the library: ${not_built}")
        endif()
    endforeach()

    # On its own, configured with no build type: a Release build.
    run(${CMAKE_COMMAND} -S ${ORV_SOURCE_DIR} -B ${WORK_DIR}/top -DORV_BUILD_TESTS=OFF
        -DORV_BUILD_BENCH=OFF -DORV_BUILD_CLI=OFF)
    file(STRINGS ${WORK_DIR}/top/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
    if(NOT build_type MATCHES "=Release$")
        message(FATAL_ERROR "no build type given, yet not Release: ${build_type}")
    endif()
else()
    message(FATAL_ERROR "MODE must be install or subdirectory, not '${MODE}'")
endif()
