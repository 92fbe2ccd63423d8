#include "support/scoped_env.hpp"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

namespace orv::testing {

bool set_env_not_text(const std::string& name) {
#ifdef _WIN32
    // Both copies of the environment, as the backend keeps them in step; names here are ASCII.
    const std::wstring wide_name(name.begin(), name.end());
    const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    return ::_wputenv_s(wide_name.c_str(), value) == 0 &&
           ::SetEnvironmentVariableW(wide_name.c_str(), value) != 0;
#else
    return ::setenv(name.c_str(), "a\xFF", 1) == 0;
#endif
}

}  // namespace orv::testing
