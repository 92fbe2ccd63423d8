# One GoogleTest executable per module of the library (tests/<module>/), each case registered with
# CTest on its own (so a case that changes the process environment cannot disturb another) and
# labelled with its module, so a stage that runs only some modules names them: the
# ThreadSanitizer preset builds the targets of the modules it runs and runs their labels.
#
#   orv_test(<module>
#            SOURCES <file>...           every build
#            [POSIX_SOURCES <file>...]   Linux only: what needs what Windows lacks as a whole
#            [WINDOWS_SOURCES <file>...] the Windows build only
#            [LINK <target>...]          beyond the library, its private headers and the support
#            [SERIAL_UNDER_WINE <regex>]) cases that run alone under Wine (see below)
#
# The target is <module>_tests.
include(GoogleTest)

function(orv_test module)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SERIAL_UNDER_WINE"
        "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;LINK")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "orv_test: unexpected ${arg_UNPARSED_ARGUMENTS}")
    endif()
    set(target ${module}_tests)
    set(sources ${arg_SOURCES})
    if(WIN32)
        list(APPEND sources ${arg_WINDOWS_SOURCES})
    else()
        list(APPEND sources ${arg_POSIX_SOURCES})
    endif()
    add_executable(${target})
    orv_unity_sources(${target} ${sources})
    target_link_libraries(${target} PRIVATE orv_test_support GTest::gtest_main ${arg_LINK})
    orv_test_compile_options(${target})
    target_precompile_headers(${target} REUSE_FROM orv_test_support)
    orv_program(${target})
    # What the cases start (the writer, the test child, the scenario program, orv) is built first.
    add_dependencies(${target} orv_test_programs)

    # NO_PRETTY_VALUES: a case of a table is named by its own name (support/case_name.hpp), not
    # followed by "# GetParam() = ..." as well.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES TIMEOUT 300 LABELS ${module})

    # Under Wine every git run is a Windows process start for the bridge (tools/wine-git-bridge),
    # and the cases that start many at once (several writers, the program beside the library)
    # would leave each other too little of a small machine's cores: they run alone there. The
    # cases are known only when CTest lists them, so the property is set then, by a script CTest
    # includes after the one that registers them.
    if(arg_SERIAL_UNDER_WINE AND CMAKE_CROSSCOMPILING AND WIN32)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_serial.cmake)
        file(WRITE ${script}
            "foreach(test IN LISTS ${target}_TESTS)\n"
            "    if(test MATCHES [==[${arg_SERIAL_UNDER_WINE}]==])\n"
            "        set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL ON)\n"
            "    endif()\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
endfunction()

# The tests' own code is built without optimisation in every configuration: optimising
# GoogleTest's expansions took about 45 % of the time to build a test file, and a test's run time
# is spent in the library (built as configured) and in the git processes it starts.
# Windows: mingw-w64 at -O0 keeps its own copy of the inline std::type_info::operator==, which the
# static libstdc++ defines as well, and the link fails; -O1 inlines it.
function(orv_test_compile_options target)
    if(WIN32)
        target_compile_options(${target} PRIVATE -O1)
    else()
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()
