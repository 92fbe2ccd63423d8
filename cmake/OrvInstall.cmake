# The install: the library and its public headers (each module's CMakeLists.txt lists them:
# cmake/OrvHeaders.cmake installs exactly those), the program with its man page and completion
# (src/cli/), the C interface (src/capi/), and the package files for find_package and pkg-config.
include(CMakePackageConfigHelpers)
install(TARGETS orv EXPORT orvTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# `cmake --install --strip` strips programs and shared libraries only; the static library of a
# build with debug information would stay as large as that information (over 100 MB).
if(CMAKE_STRIP)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:orv>\")
    endif()")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/docs/command-line.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(ORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orv)
install(EXPORT orvTargets NAMESPACE orv:: DESTINATION ${ORV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvConfig.cmake.in
    ${PROJECT_BINARY_DIR}/orvConfig.cmake INSTALL_DESTINATION ${ORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvConfig.cmake ${PROJECT_BINARY_DIR}/orvConfigVersion.cmake
    DESTINATION ${ORV_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so a copied or relocated prefix still works.
file(RELATIVE_PATH ORV_PC_PREFIX_FROM_PCFILEDIR
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/orv.pc.in ${PROJECT_BINARY_DIR}/orv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${PROJECT_SOURCE_DIR}/cmake/orv-c.pc.in ${PROJECT_BINARY_DIR}/orv-c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orv-c.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
