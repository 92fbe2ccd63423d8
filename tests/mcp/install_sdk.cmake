# Installs the MCP SDK the Node tests drive `orv mcp` with, as package.json and package-lock.json
# in the source tree pin it, into NODE_DIR in the build tree (`npm ci`: exactly the locked
# versions, nothing written into the source tree). Skipped when NODE_DIR already holds what this
# lock file installs.
#   cmake -DSOURCE_DIR=<tests/mcp> -DNODE_DIR=<dir> -DNPM=<npm> -P install_sdk.cmake
foreach(name SOURCE_DIR NODE_DIR NPM)
    if(NOT ${name})
        message(FATAL_ERROR "install_sdk.cmake needs -D${name}=...")
    endif()
endforeach()

set(lock ${SOURCE_DIR}/package-lock.json)
set(installed_lock ${NODE_DIR}/installed-package-lock.json)
if(EXISTS ${installed_lock} AND EXISTS ${NODE_DIR}/node_modules/@modelcontextprotocol/sdk/package.json)
    file(SHA256 ${lock} wanted)
    file(SHA256 ${installed_lock} have)
    if(wanted STREQUAL have)
        message(STATUS "The MCP SDK is installed in ${NODE_DIR} as ${lock} pins it")
        return()
    endif()
endif()

file(MAKE_DIRECTORY ${NODE_DIR})
file(REMOVE ${installed_lock})
configure_file(${SOURCE_DIR}/package.json ${NODE_DIR}/package.json COPYONLY)
configure_file(${lock} ${NODE_DIR}/package-lock.json COPYONLY)
# No install scripts: none of these packages needs one, and a package's script is code nobody read.
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
    WORKING_DIRECTORY ${NODE_DIR}
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "npm ci in ${NODE_DIR} failed (${failed}): the MCP tests cannot run")
endif()
configure_file(${lock} ${installed_lock} COPYONLY)
