# What every program of this build carries on Windows: the application manifest
# (src/platform/windows/app.manifest, which makes it long-path aware). A program whose main takes
# its arguments as UTF-16 (wmain) says UNICODE_MAIN. Elsewhere this does nothing.
#   orv_program(<target> [UNICODE_MAIN])
if(WIN32)
    enable_language(RC)
    set(ORV_MANIFEST_RESOURCE ${PROJECT_SOURCE_DIR}/src/platform/windows/app_manifest.rc)
    set_source_files_properties(${ORV_MANIFEST_RESOURCE} PROPERTIES
        OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/app.manifest)
endif()

function(orv_program target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "UNICODE_MAIN" "" "")
    if(NOT WIN32)
        return()
    endif()
    target_sources(${target} PRIVATE ${ORV_MANIFEST_RESOURCE})
    if(arg_UNICODE_MAIN)
        target_link_options(${target} PRIVATE -municode)
    endif()
endfunction()
