#include <orv/git/stash_subject.hpp>

namespace orv::git {

std::optional<std::string> stash_subject_branch(std::string_view subject) {
    for (std::string_view lead : {std::string_view("WIP on "), std::string_view("On ")}) {
        if (!subject.starts_with(lead)) {
            continue;
        }
        const std::string_view rest = subject.substr(lead.size());
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        const std::string_view branch = rest.substr(0, colon);
        if (branch == "(no branch)") {
            return std::nullopt;
        }
        return std::string(branch);
    }
    return std::nullopt;
}

}  // namespace orv::git
