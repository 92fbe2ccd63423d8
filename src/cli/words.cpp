#include "cli/words.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "common/git/clock.hpp"
#include "common/sync/reason_text.hpp"

namespace orv::cli {
namespace {

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The stored URL, or the placeholder the user fills in.
std::string url_or_placeholder(const owlery::SyncSettings& settings) {
    return settings.remote_url ? *settings.remote_url : std::string("<url>");
}

std::string failure_record(const owlery::SyncSettings& settings, Now now) {
    std::string text = plural(settings.consecutive_failures, "failure", "failures");
    if (settings.last_failure_ts) {
        const std::string ago = ago_words(*settings.last_failure_ts, now);
        text += ", last " + (ago.empty() ? "at " + *settings.last_failure_ts : ago);
    }
    if (settings.last_failure_reason) {
        text += ": " + reason_words(*settings.last_failure_reason);
    }
    if (settings.next_retry_after_ts) {
        const auto retry = git::parse_rfc3339(*settings.next_retry_after_ts);
        if (retry && *retry > now) {
            text += "; next try in " + duration_words((*retry - now).count());
        } else {
            text += "; next try with the next commit or `orv sync now`";
        }
    }
    return text;
}

}  // namespace

std::string duration_words(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min";
    }
    if (seconds < 86400) {
        return std::to_string(seconds / 3600) + " h";
    }
    return plural(seconds / 86400, "day", "days");
}

std::string ago_words(std::string_view timestamp, Now now) {
    const auto then = git::parse_rfc3339(timestamp);
    if (!then) {
        return {};
    }
    return duration_words((now - *then).count()) + " ago";
}

std::string reason_words(std::string_view reason) {
    // "nonzero: " carries git's whole standard error, which can run to a dozen lines of which
    // one says what went wrong: git's verdict comes last ("fatal:", "error:"), except that its
    // last words on a remote it could not read are the same whatever the cause, which the line
    // before them names (ssh's refusal, a path that is no repository).
    constexpr std::string_view kNonzero = "nonzero: ";
    if (!reason.starts_with(kNonzero)) {
        return std::string(base::trim(reason));
    }
    const std::string_view text = reason.substr(kNonzero.size());
    std::vector<std::string_view> lines;
    for (std::string_view rest = text;;) {
        const std::size_t end = rest.find('\n');
        if (const std::string_view line = base::trim(rest.substr(0, end)); !line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (const auto verdict = sync::last_error_line(reason)) {
        const std::string_view line = base::trim(*verdict);
        const auto at = std::find(lines.begin(), lines.end(), line);
        if (line == "fatal: Could not read from remote repository." && at != lines.end() &&
            at != lines.begin()) {
            return std::string(kNonzero) + std::string(*(at - 1));
        }
        return std::string(kNonzero) + std::string(line);
    }
    for (const std::string_view line : lines) {
        if (!line.starts_with("hint:")) {
            return std::string(kNonzero) + std::string(line);
        }
    }
    return std::string(kNonzero);
}

std::string describe_sync(const owlery::SyncSettings& settings, Now now) {
    using owlery::SyncState;
    const std::string enable_hint = "`orv sync enable " + url_or_placeholder(settings) + "`";
    switch (settings.state) {
        case SyncState::Unset:
            return "sync off: never set up (" + enable_hint + " turns it on)";
        case SyncState::Declined:
            return "sync off: disabled (" + enable_hint + " turns it back on)";
        case SyncState::RemindLater:
            return "sync off: set-up postponed (" + enable_hint + " turns it on)";
        case SyncState::Failing: {
            std::string text = "failing";
            if (settings.last_failure_ts) {
                text += " since " + *settings.last_failure_ts;
                if (const std::string ago = ago_words(*settings.last_failure_ts, now);
                    !ago.empty()) {
                    text += " (" + ago + ")";
                }
            }
            text += ": " + reason_words(settings.last_failure_reason.value_or("unknown reason"));
            return text + " — run " + enable_hint + " again once the remote exists";
        }
        case SyncState::Enabled:
            break;
    }
    if (!settings.remote_url) {
        return "sync enabled, but no remote is set: run `orv sync enable <url>`";
    }
    std::string text = "sync enabled to " + *settings.remote_url + "; ";
    if (settings.consecutive_failures == 0 && !settings.last_failure_reason) {
        return text + "last push ok";
    }
    return text + failure_record(settings, now);
}

}  // namespace orv::cli
