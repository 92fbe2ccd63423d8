#pragma once

#include <optional>
#include <string>
#include <string_view>

// git's refusal of a repository it does not trust: one that another account owns, or that lies on
// a disk that records no owner (exFAT, FAT32, most network shares), which on Windows is the case
// for a home or a remote created by another user or on a USB stick or a share. git then refuses
// every run on it until the person adds it to its `safe.directory` list.
namespace orv::git {

struct DubiousOwnership {
    std::string repository;  // as git names it
    std::string command;     // "git config --global --add safe.directory <path>", to run as it is
};

// The refusal in git's standard error ("detected dubious ownership in repository at '<path>'",
// or the older "unsafe repository ('<path>' is owned by someone else)"), with the command git
// gives for it (or, where git gives none, one built from the path). Nothing for any other text.
std::optional<DubiousOwnership> dubious_ownership(std::string_view git_stderr);

// What went wrong, in a sentence: "git will not use the repository at <path>: it belongs to
// another account, or lies on a disk that records no owner (exFAT, FAT32, a network share)".
std::string dubious_ownership_words(const DubiousOwnership& refusal);

}  // namespace orv::git
