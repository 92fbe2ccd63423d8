# Unity batches: a directory's sources compiled a few at a time as one translation unit each, so
# the headers they share (the standard library, nlohmann JSON, GoogleTest, the library's own) are
# read once per batch instead of once per file. It halves the time to compile the library and
# takes a tenth off the tests'. Off (ORV_UNITY=OFF), every file is compiled on its own; a file that
# fails to compile in a batch (two files of one directory defining the same name in their
# anonymous namespaces) shows there first.
#
# The batches include their files by paths relative to themselves, not by the absolute paths
# CMake's own unity build writes, so that a batch reads alike in every clone of the tree and the
# compiler cache (cmake/OrvCompilerCache.cmake) serves one clone's compile to another.
option(ORV_UNITY "Compile each directory's sources a few at a time as one translation unit" ON)
set(ORV_UNITY_BATCH 8 CACHE STRING "How many source files one unity batch holds")

# orv_unity_sources(<target> <file>...)
# Adds the files of the current source directory to <target>: in batches when ORV_UNITY is on, the
# files themselves then kept in the target for editors only.
function(orv_unity_sources target)
    if(NOT ORV_UNITY)
        target_sources(${target} PRIVATE ${ARGN})
        return()
    endif()
    # Named for the directory as well: one target may take batches from several.
    file(RELATIVE_PATH directory ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(MAKE_C_IDENTIFIER "${directory}" directory)
    set(batch "")
    set(count 0)
    set(index 0)
    set(units "")
    foreach(source IN LISTS ARGN ITEMS "")
        if(NOT source STREQUAL "")
            file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR}
                ${CMAKE_CURRENT_SOURCE_DIR}/${source})
            string(APPEND batch "#include \"${relative}\"\n")
            math(EXPR count "${count} + 1")
        endif()
        if(count GREATER 0 AND (count EQUAL ORV_UNITY_BATCH OR source STREQUAL ""))
            set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_${directory}_${index}.cpp)
            file(CONFIGURE OUTPUT ${unit} CONTENT
                "// Made by cmake/OrvUnity.cmake: sources of ${target}, compiled as one.\n${batch}")
            list(APPEND units ${unit})
            set(batch "")
            set(count 0)
            math(EXPR index "${index} + 1")
        endif()
    endforeach()
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    # GCC takes a file a batch includes for a header, and warns of a class there with a member of
    # a type from the file's anonymous namespace, as if other files could include it; none does.
    set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    target_sources(${target} PRIVATE ${ARGN} ${units})
endfunction()
