/*
 * Builds the NAME=VALUE list for a child from this process's environment, then an array of
 * pointers into that list in the form execve takes.
 */
#include <orv/platform/posix/child_env.hpp>

#include <unistd.h>  // environ

#include <string_view>

#include <orv/platform/backend.hpp>

namespace orv::platform {

namespace detail {

bool same_variable_name(std::string_view a, std::string_view b) {
    return a == b;
}

}  // namespace detail

namespace posix {

std::vector<std::string> child_environment(
    const std::vector<std::string>& removed,
    const std::vector<std::pair<std::string, std::string>>& extra) {
    // Inherited entries that `extra` sets are dropped here and appended below, so the child does
    // not get both values.
    const auto overridden = [&](std::string_view name) {
        for (const auto& [extra_name, value] : extra) {
            if (extra_name == name) {
                return true;
            }
        }
        return is_removed_name(name, removed);
    };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!overridden(text.substr(0, text.find('=')))) {
            entries.emplace_back(text);
        }
    }
    // Only the last setting of a name is kept, at its own position: A=1, B=2, A=3 gives B=2, A=3.
    for (std::size_t i = 0; i < extra.size(); ++i) {
        bool set_again_later = false;
        for (std::size_t later = i + 1; later < extra.size(); ++later) {
            set_again_later = set_again_later || extra[later].first == extra[i].first;
        }
        if (!set_again_later) {
            entries.push_back(extra[i].first + "=" + extra[i].second);
        }
    }
    return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        // The pointer leads into the string itself, so changing or moving the texts afterwards
        // would leave it dangling.
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace posix

}  // namespace orv::platform
