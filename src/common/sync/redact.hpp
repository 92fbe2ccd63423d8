#pragma once

#include <string>
#include <string_view>

// Keeping the password a remote's URL may hold out of what the library hands on.
namespace orv::sync {

// `text` with the user part taken out of every URL in it whose user part holds a password
// ("https://me:secret@host/r.git" becomes "https://host/r.git"), as git shows such a URL; a user
// name without a password ("ssh://git@host/r.git") stays. The URL ends at a slash, a blank, a
// quote or an angle bracket; its user part ends at the last "@" before that.
std::string without_passwords(std::string_view text);

}  // namespace orv::sync
