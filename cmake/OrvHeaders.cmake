# The headers' two trees. Every header is included as <orv/MODULE/NAME.hpp>: by the library's own
# sources, by the tests, and by a user of the library, whether it builds the library as a
# subdirectory or finds an install. The sources stay where they are (src/common/<module>/, ...);
# what makes <orv/...> is a tree of links in the build directory, one per header:
#
#   ORV_PUBLIC_INCLUDE_DIR/orv/...   the public headers: what orv::orv offers in the build tree
#                                    and what an install copies, from the same lists
#   ORV_PRIVATE_INCLUDE_DIR/orv/...  the private headers: the library's own, the command line's,
#                                    for the library's sources and the tests (orv::internal)
#
# A header that is on neither list is reachable from nowhere, so a forgotten one fails the build
# at once instead of going missing from an install later.
set(ORV_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(ORV_PRIVATE_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include-private)
# Made afresh on every configure, so a header taken off a list (or moved from one to the other)
# leaves no link behind.
file(REMOVE_RECURSE ${ORV_PUBLIC_INCLUDE_DIR}/orv ${ORV_PRIVATE_INCLUDE_DIR}/orv)
file(MAKE_DIRECTORY ${ORV_PUBLIC_INCLUDE_DIR}/orv ${ORV_PRIVATE_INCLUDE_DIR}/orv)
set_property(GLOBAL PROPERTY ORV_PUBLIC_HEADERS "")
set_property(GLOBAL PROPERTY ORV_PRIVATE_HEADERS "")

# orv_headers(<path under orv/> PUBLIC <file>... PRIVATE <file>...)
# Puts the headers of the current source directory under orv/<path>/ in their tree, and the
# public ones into an install (when ORV_INSTALL is on) at include/orv/<path>/. The path is ""
# for the headers at the top (<orv/orv.hpp>).
function(orv_headers include_path)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "orv_headers: unexpected ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(include_path STREQUAL "")
        set(under orv)
    else()
        set(under orv/${include_path})
    endif()
    foreach(kind PUBLIC PRIVATE)
        foreach(header IN LISTS arg_${kind})
            set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
            if(NOT EXISTS ${source})
                message(FATAL_ERROR "orv_headers: no such header ${source}")
            endif()
            set(link ${ORV_${kind}_INCLUDE_DIR}/${under}/${header})
            get_filename_component(link_dir ${link} DIRECTORY)
            file(MAKE_DIRECTORY ${link_dir})
            file(CREATE_LINK ${source} ${link} SYMBOLIC COPY_ON_ERROR)
            set_property(GLOBAL APPEND PROPERTY ORV_${kind}_HEADERS ${under}/${header})
        endforeach()
    endforeach()
    if(ORV_INSTALL)
        foreach(header IN LISTS arg_PUBLIC)
            get_filename_component(header_dir ${under}/${header} DIRECTORY)
            install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${header_dir})
        endforeach()
    endif()
endfunction()

# Writes both lists where the consumer tests read them (tests/consumer/run_consumer.cmake): what
# a user must reach, and what no user may.
function(orv_write_header_lists file)
    get_property(public GLOBAL PROPERTY ORV_PUBLIC_HEADERS)
    get_property(private GLOBAL PROPERTY ORV_PRIVATE_HEADERS)
    list(SORT public)
    list(SORT private)
    file(WRITE ${file} "set(ORV_PUBLIC_HEADERS \"${public}\")\n"
        "set(ORV_PRIVATE_HEADERS \"${private}\")\n")
endfunction()
