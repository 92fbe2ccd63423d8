#include <orv/platform/arguments.hpp>

#include <orv/platform/windows/win.hpp>

namespace {

// What the C runtime's startup passes to the program's startup code (the runtime's own
// declaration is not among its public headers).
struct StartupInfo {
    int new_mode = 0;
};

}  // namespace

// The C runtime's split of the UTF-16 command line, the one wmain() gets (without wildcard
// expansion, as the mingw-w64 startup asks for it).
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              StartupInfo* startup);

namespace orv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    StartupInfo startup;
    if (__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);  // the narrow ones are all there is
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(windows::narrow_lossy(wide[i]));
    }
    return arguments;
}

}  // namespace orv::platform
