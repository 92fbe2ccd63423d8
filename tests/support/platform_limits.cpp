#include "support/platform_limits.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv::testing {

// Wine's ntdll is the only one that exports wine_get_version.
bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace orv::testing
