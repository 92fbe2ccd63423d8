# Builds and runs the consumer project (cmake -P):
#   MODE=install       install the built library into a fresh prefix, then build the consumer
#                      with find_package and, separately, with the flags pkg-config gives
#   MODE=subdirectory  build the consumer with the library's source tree as a subdirectory
# ORV_SOURCE_DIR, ORV_BUILD_DIR (the configured and built tree) and WORK_DIR (emptied first)
# come from the command line.

foreach(required MODE ORV_SOURCE_DIR ORV_BUILD_DIR WORK_DIR)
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

# The consumer runs against a home of its own, with no git configuration of the user's.
function(run_consumer program)
    file(REMOVE_RECURSE ${WORK_DIR}/home)
    file(WRITE ${WORK_DIR}/gitconfig "")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ORV_HOME=${WORK_DIR}/home GIT_CONFIG_NOSYSTEM=1
            GIT_CONFIG_GLOBAL=${WORK_DIR}/gitconfig ${program}
        RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${program}: ${out}${err}")
    if(NOT code EQUAL 0 OR NOT out STREQUAL "committed on a-quill; sync unset\n")
        message(FATAL_ERROR "the consumer failed (${code})")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_source ${ORV_SOURCE_DIR}/tests/consumer)

if(MODE STREQUAL "install")
    set(prefix ${WORK_DIR}/prefix)
    run(${CMAKE_COMMAND} --install ${ORV_BUILD_DIR} --prefix ${prefix})
    foreach(installed bin/orv include/orv/common/tracked/payload.hpp include/orv/base/io_error.hpp)
        if(NOT EXISTS ${prefix}/${installed})
            message(FATAL_ERROR "not installed: ${installed}")
        endif()
    endforeach()
    run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/build
        -DCMAKE_PREFIX_PATH=${prefix} )
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
    run_consumer(${WORK_DIR}/build/consumer)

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
elseif(MODE STREQUAL "subdirectory")
    run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/build
        -DORV_SOURCE_DIR=${ORV_SOURCE_DIR} )
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2 --target consumer)
    run_consumer(${WORK_DIR}/build/consumer)
else()
    message(FATAL_ERROR "MODE must be install or subdirectory, not '${MODE}'")
endif()
