/*
 * Puts sync settings, failure reasons and timestamps into sentences. A stored reason is first
 * sorted by its prefix; git's own output is then classified, and each class is paired with a next
 * step. The sentences about state and retries are built on top of that, with times taken from the
 * Clock passed in, not from the system. URLs and git's words pass through one filter that cuts out
 * user parts holding a password, so new wording that quotes either should use it too. Unreadable
 * timestamps become empty text, which callers test for to leave a phrase out.
 */
#include <orv/cli/words.hpp>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/ownership.hpp>
#include <orv/git/refusal.hpp>

namespace orv::cli {
namespace {

namespace chrono = std::chrono;

// Marks a reason whose remainder is git's standard error. The blank belongs to the prefix, as its
// size is used to cut the prefix off.
constexpr std::string_view kNonzero = "nonzero: ";
constexpr std::string_view kSyncNow = "`orv sync now`";

std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The stored URL for display, or the placeholder the user fills in.
std::string url_or_placeholder(const owlery::SyncSettings& settings) {
    // The result goes into a command the user is shown, such as `orv sync enable URL`.
    return settings.remote_url ? url_for_display(*settings.remote_url) : std::string("URL");
}

// The host a URL of ssh names, for the one command that shows and accepts its key.
std::string ssh_host(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        rest = rest.substr(0, rest.find('/'));
        if (const std::size_t port = rest.rfind(':'); port != std::string_view::npos) {
            return "ssh -p " + std::string(rest.substr(port + 1)) + " " +
                   std::string(rest.substr(0, port));
        }
        return "ssh " + std::string(rest);
    }
    const std::size_t colon = rest.find(':');
    // Without a host before a colon there is nothing to name, so the command keeps a placeholder.
    if (colon == std::string_view::npos || colon == 0) {
        return "ssh HOST";
    }
    return "ssh " + std::string(rest.substr(0, colon));
}

// The remainder keeps the value to two digits, which with the closing null fill the three bytes
// exactly.
std::string two_digits(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

}  // namespace

// Each unit is used until the next one reaches a whole: 59 gives "59 s", 3599 gives "59 min",
// 86399 gives "23 h" and 172799 still "1 day".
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

std::string clock_words(std::string_view timestamp, const Clock& clock) {
    const auto then = git::parse_rfc3339(timestamp);
    if (!then) {
        return {};
    }
    // The offset is added to the instant, and the sum is then read as if it were UTC. With an
    // offset of one hour, 23:30 UTC becomes 00:30 on the next day.
    const Now local = *then + clock.utc_offset;
    const auto day = chrono::floor<chrono::days>(local);
    const chrono::hh_mm_ss<chrono::seconds> time(local - day);
    std::string text = two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
                       two_digits(static_cast<unsigned>(time.minutes().count()));
    // Now is shifted by the same offset before the days are compared; otherwise the date would
    // appear or vanish at UTC midnight instead of the person's.
    if (day == chrono::floor<chrono::days>(clock.now + clock.utc_offset)) {
        return text;
    }
    const chrono::year_month_day date(day);
    return std::to_string(static_cast<int>(date.year())) + "-" +
           two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day())) + " " + text;
}

bool url_has_password(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    // With no slash after the host, find gives npos; the length is then still far larger than the
    // text, and substr stops at its end.
    const std::string_view authority =
        url.substr(scheme + 3, url.find('/', scheme + 3) - scheme - 3);
    const std::size_t at = authority.rfind('@');
    return at != std::string_view::npos &&
           authority.substr(0, at).find(':') != std::string_view::npos;
}

std::string url_for_display(std::string_view url) {
    return without_secrets(url);
}

std::string without_secrets(std::string_view text) {
    std::string out;
    // Everything before `from` has been either copied to `out` or dropped. Text is copied only
    // when a user part is cut, and the remainder after the loop.
    std::size_t from = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        // The user part ends at the last "@" before the host's end: a path, a blank, a quote.
        std::size_t end = start;
        while (end < text.size() && !std::string_view("/ \t\r\n'\"<>").contains(text[end])) {
            ++end;
        }
        const std::string_view authority = text.substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos ||
            authority.substr(0, at).find(':') == std::string_view::npos) {
            continue;
        }
        out.append(text.substr(from, start - from));
        from = start + at + 1;
    }
    out.append(text.substr(from));
    return out;
}

std::string git_words(std::string_view reason) {
    if (!reason.starts_with(kNonzero)) {
        return without_secrets(base::trim(reason));
    }
    // git's whole standard error can run to a dozen lines of which one says what went wrong.
    if (const auto line = git::telling_line(reason.substr(kNonzero.size()))) {
        return without_secrets(*line);
    }
    // Reached when telling_line finds no line worth quoting, so that callers have something to put
    // in their parentheses.
    return "git gave no reason";
}

// Fixed reasons are matched whole, then the "io: " prefix, then git's output by class. `what` is a
// clause without a closing full stop, because callers add it or go on with the sentence; `next` is
// a full sentence with its own. New entries must keep to this or the joined text gets doubled or
// missing stops.
ReasonWords explain_reason(std::string_view reason, std::string_view remote_url) {
    if (reason == "timeout") {
        return {"the remote did not answer in time",
                "Check the network and that the remote host is up."};
    }
    if (reason == "spawn-failed") {
        return {"git could not be started", "Install git, or put it on PATH."};
    }
    if (reason == "remote-404") {
        return {"the remote repository is gone (the server says it does not exist)",
                "If it moved, run `orv sync enable NEW-URL` with the new URL; once it exists "
                "again, `orv sync enable " +
                    url_for_display(remote_url) + "`."};
    }
    if (reason.starts_with("io: ")) {
        // The 4 is the length of "io: ".
        return {"the sync could not read or write its own files (" +
                    std::string(base::trim(reason.substr(4))) + ")",
                "Check the home's disk space and permissions."};
    }
    const std::string said = git_words(reason);
    // A reason of no known form is quoted as it stands. An empty one, which callers pass when none
    // was recorded, gets words of its own.
    if (!reason.starts_with(kNonzero)) {
        return {said.empty() ? "for an unknown reason" : said,
                "Run " + std::string(kSyncNow) + "."};
    }
    const std::string_view text = reason.substr(kNonzero.size());
    // There is no default label, so a compiler that checks switches over enums can point out a new
    // Refusal that has no words yet.
    switch (git::classify_refusal(text)) {
        case git::Refusal::DubiousOwnership: {
            // The value is used without a test: dubious_ownership must find its parts in every
            // text that classify_refusal puts in this class.
            const auto refusal = git::dubious_ownership(text);
            return {git::dubious_ownership_words(*refusal), "If you trust it, run `" +
                                                                refusal->command + "`, then " +
                                                                std::string(kSyncNow) + "."};
        }
        case git::Refusal::CredentialsNeeded:
            return {"the remote asks for a user name and password, and the sync cannot ask you",
                    "Store a credential for it with a git credential helper (`git help "
                    "credential`)."};
        case git::Refusal::CredentialsRefused:
            return {"the remote refused the stored user name and password (or token)",
                    "Store a working credential with your git credential helper."};
        case git::Refusal::HostKeyUnknown:
            return {"ssh does not know the remote host's key yet",
                    "Run `" + ssh_host(remote_url) + "` once to check and accept the host's key."};
        case git::Refusal::KeyRefused:
            return {"the ssh server refused your key",
                    "Load your key into ssh-agent (`ssh-add`) or install it on the server."};
        case git::Refusal::HostNotFound:
            return {"the remote's host name cannot be found", "Check the URL and the network."};
        case git::Refusal::HostUnreachable:
            return {"the remote host could not be reached",
                    "Check the network and that the remote host is up."};
        case git::Refusal::NotARepository:
            return {"there is no git repository at " + url_for_display(remote_url),
                    "Check the URL; if the remote moved, run `orv sync enable NEW-URL`."};
        case git::Refusal::PushNotFastForward:
        case git::Refusal::PushDeclinedByHook:
        case git::Refusal::PushRejected:
            // The three kinds of refused push share a next step; git's own line, already filtered
            // in `said`, tells them apart.
            return {"the remote refused the push (git said: " + said + ")",
                    "Check the remote's rules for the agent's branch."};
        // A missing remote is stored as "remote-404", never with git's words; the rest are no
        // failures of a sync's push or fetch.
        case git::Refusal::RemoteMissing:
        case git::Refusal::NothingToStash:
        case git::Refusal::AlreadyExists:
        case git::Refusal::AlreadyUsedByWorktree:
        case git::Refusal::UnmergedPaths:
        case git::Refusal::Other:
            break;
    }
    // Classes without advice of their own end here, with git's line quoted.
    return {"git failed (" + said + ")", "Run " + std::string(kSyncNow) + " to try again."};
}

std::string retry_words(const owlery::SyncSettings& settings, const Clock& clock) {
    if (settings.next_retry_after_ts) {
        const auto retry = git::parse_rfc3339(*settings.next_retry_after_ts);
        // The comparison is strict: once the retry time is reached, the next commit may sync, and
        // naming the time would only mislead.
        if (retry && *retry > clock.now) {
            return "with the next commit after " +
                   clock_words(*settings.next_retry_after_ts, clock);
        }
    }
    return "with the next commit";
}

std::string set_aside_words(std::string_view agent, const std::optional<sync::SetAside>& record,
                            const Clock& clock) {
    std::string text = "the remote refuses " + std::string(agent) + "'s pushes";
    if (!record) {
        // With no record there is no reason to quote, so the likely causes are named and the
        // reader is sent to `orv status`.
        return text + " (a hook or a protected branch there); `orv status " + std::string(agent) +
               "` says more.";
    }
    text += " (" + git_words(record->reason) +
            "), so it is set aside and holds no other agent "
            "back. Once the remote accepts it, `orv sync now " +
            std::string(agent) + "` pushes it";
    // The clause is added only while the wait is still running. An unreadable or past time leaves
    // the sentence without it, and the closing full stop is added either way.
    const auto retry = git::parse_rfc3339(record->next_retry_after_ts);
    if (retry && *retry > clock.now) {
        text += "; its next commit after " + clock_words(record->next_retry_after_ts, clock) +
                " tries again";
    }
    return text + ".";
}

std::string describe_sync(const owlery::SyncSettings& settings, const Clock& clock,
                          bool pushed_yet) {
    using owlery::SyncState;
    // Built before the switch because several states end in this same command, with the stored URL
    // filled in where there is one.
    const std::string enable = "`orv sync enable " + url_or_placeholder(settings) + "`";
    switch (settings.state) {
        case SyncState::Unset:
            return "off: never set up (" + enable + " turns it on)";
        case SyncState::Declined:
            return "off: disabled (" + enable + " turns it back on)";
        case SyncState::RemindLater:
            return "off: set-up postponed (" + enable + " turns it on)";
        case SyncState::Failing: {
            std::string text = "stopped";
            if (settings.last_failure_ts) {
                const std::string when = clock_words(*settings.last_failure_ts, clock);
                const std::string ago = ago_words(*settings.last_failure_ts, clock.now);
                // Both texts come from the same timestamp and are empty only when it cannot be
                // read, so testing one covers the other.
                if (!ago.empty()) {
                    text += " " + ago + " (" + when + ")";
                }
            }
            // Only a remote found gone stops the sync; its next step is the way back on.
            const std::string reason = settings.last_failure_reason.value_or("");
            const ReasonWords words = explain_reason(reason, settings.remote_url.value_or(""));
            // The advice for this reason already contains the enable command; the general ending
            // below would give it a second time.
            if (reason == "remote-404") {
                return text + ": " + words.what + ". " + words.next +
                       " Nothing is synced until then.";
            }
            return text + ": " + words.what + ". Nothing is synced until " + enable +
                   " turns it back on.";
        }
        case SyncState::Enabled:
            break;
    }
    // The code from here on dereferences remote_url, so this test has to stay ahead of it.
    if (!settings.remote_url) {
        return "on, but no remote is set: run `orv sync enable URL`";
    }
    std::string text = "on, to " + url_for_display(*settings.remote_url) + "; ";
    // Both the count and the reason must be clear before the last push is called ok. `pushed_yet`
    // then separates a working sync from one that has not pushed so far.
    if (settings.consecutive_failures == 0 && !settings.last_failure_reason) {
        return text + (pushed_yet ? "last push ok"
                                  : "nothing pushed yet (the next commit or " +
                                        std::string(kSyncNow) + " pushes)");
    }
    // One failure reads "the last sync failed", three read "the last 3 syncs failed".
    text += settings.consecutive_failures == 1
                ? std::string("the last sync failed")
                : "the last " + std::to_string(settings.consecutive_failures) + " syncs failed";
    if (settings.last_failure_ts) {
        if (const std::string ago = ago_words(*settings.last_failure_ts, clock.now); !ago.empty()) {
            text += " (" + ago + ")";
        }
    }
    const ReasonWords words =
        explain_reason(settings.last_failure_reason.value_or(""), *settings.remote_url);
    // The parts join as "...: what. next Retried with the next commit after 14:05, or now by `orv
    // sync now`."
    return text + ": " + words.what + ". " + words.next + " Retried " +
           retry_words(settings, clock) + ", or now by " + std::string(kSyncNow) + ".";
}

// Takes the text one existing line at a time and fills each with words greedily. With width 5 and
// indent 2, "aa bb cc" becomes "aa bb" and then "  cc": "bb" ends exactly at column 5, while "cc"
// would reach 8.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
    std::string out;
    const std::string pad(indent, ' ');
    bool first_line = true;
    for (std::string_view rest = text;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view paragraph = rest.substr(0, end);
        std::size_t column = 0;
        // The indent counts towards the width, so `column` starts from it. Empty lines are padded
        // too.
        if (!first_line) {
            out += "\n" + pad;
            column = indent;
        }
        first_line = false;
        // A line that begins with blanks (an example, a table) is kept as it is.
        if (paragraph.starts_with("  ")) {
            // Such a line is not measured and may run past the width; the indent still goes in
            // front of it.
            out.append(paragraph);
        } else {
            bool line_start = true;
            for (std::string_view word : base::split(paragraph, ' ')) {
                // Splitting at each blank gives empty words for runs of blanks; skipping them
                // turns a run into a single one.
                if (word.empty()) {
                    continue;
                }
                const std::size_t length = base::scalar_count(word);
                // The 1 is the blank before the word. A word wider than the whole line is not
                // broken: at the start of a line it is placed regardless, without an empty line
                // before it.
                if (!line_start && column + 1 + length > width) {
                    out += "\n" + pad;
                    column = indent;
                    line_start = true;
                }
                if (!line_start) {
                    out += ' ';
                    ++column;
                }
                out.append(word);
                column += length;
                line_start = false;
            }
        }
        // Testing after the paragraph is written, not before, lets a final line break count: it
        // yields one last empty line, padded like the others.
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace orv::cli
