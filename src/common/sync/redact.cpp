#include <orv/sync/redact.hpp>

#include <algorithm>

namespace orv::sync {

std::string without_passwords(std::string_view text) {
    constexpr std::string_view kScheme = "://";
    constexpr std::string_view kAuthorityEnd = "/ \t\r\n'\"<>";
    std::string kept;
    std::size_t copied = 0;
    for (std::size_t scheme = text.find(kScheme); scheme != std::string_view::npos;
         scheme = text.find(kScheme, scheme + kScheme.size())) {
        const std::size_t start = scheme + kScheme.size();
        const std::size_t end = std::min(text.find_first_of(kAuthorityEnd, start), text.size());
        const std::string_view authority = text.substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos ||
            authority.substr(0, at).find(':') == std::string_view::npos) {
            continue;
        }
        kept.append(text.substr(copied, start - copied));
        copied = start + at + 1;
    }
    kept.append(text.substr(copied));
    return kept;
}

}  // namespace orv::sync
