/*
 * Copies the argument array into owned strings, the program's name included.
 */
#include <orv/platform/arguments.hpp>

namespace orv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace orv::platform
