#include <orv/git/ownership.hpp>

#include <orv/base/utf8.hpp>

namespace orv::git {

namespace {

constexpr std::string_view kCommand = "git config --global --add safe.directory ";

// The text between `before` and `after` on the line that holds `before`.
std::optional<std::string> between(std::string_view text, std::string_view before,
                                   std::string_view after) {
    const std::size_t start = text.find(before);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(start + before.size());
    const std::size_t end = rest.find(after);
    if (end == std::string_view::npos || rest.substr(0, end).find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(rest.substr(0, end));
}

}  // namespace

std::optional<DubiousOwnership> dubious_ownership(std::string_view git_stderr) {
    auto repository = between(git_stderr, "detected dubious ownership in repository at '", "'\n");
    if (!repository) {
        repository = between(git_stderr, "detected dubious ownership in repository at '", "'");
    }
    if (!repository) {
        repository = between(git_stderr, "unsafe repository ('", "' is owned by someone else)");
    }
    if (!repository) {
        return std::nullopt;
    }
    DubiousOwnership refusal{*repository, {}};
    // git's own command names the path in the form its configuration needs (quoted where it
    // must be, "%(prefix)/" before a share's path on Windows): used as it is.
    for (std::string_view line : base::split(git_stderr, '\n')) {
        line = base::trim(line);
        if (line.starts_with(kCommand)) {
            refusal.command = std::string(line);
            return refusal;
        }
    }
    const bool needs_quotes = repository->find_first_of(" \t'") != std::string::npos;
    refusal.command =
        std::string(kCommand) + (needs_quotes ? "\"" + *repository + "\"" : *repository);
    return refusal;
}

std::string dubious_ownership_words(const DubiousOwnership& refusal) {
    return "git will not use the repository at " + refusal.repository +
           ": it belongs to another account, or lies on a disk that records no owner (exFAT, "
           "FAT32, a network share)";
}

}  // namespace orv::git
