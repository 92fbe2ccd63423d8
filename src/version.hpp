#pragma once

// The library's version. CMakeLists.txt reads the project's version from these lines, so this is
// the one place where it is set.
#define ORV_VERSION_MAJOR 0
#define ORV_VERSION_MINOR 1
#define ORV_VERSION_PATCH 0
#define ORV_VERSION_STRING "0.1.0"
