// The commit stamp's text helpers on arbitrary bytes. They never crash on any bytes; on valid
// UTF-8 (all the stamp ever hands them):
// - first_line is the text before the first line break, less a carriage return before that
//   break and less trailing white space, and nothing else;
// - shorten_subject is that line trimmed at both ends, cut to 72 characters plus "…" when longer;
// - format_stamp writes one "Label: value" line per field present, each value its first line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orv/base/utf8.hpp>
#include <orv/git/stamp.hpp>
#include "support/check.hpp"

namespace {

using orv::fuzz::require;

// The first line as the stamp means it: up to the first "\n", a "\r" right before it dropped.
std::string_view raw_first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == text.npos) {
        return text;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

bool is_all_white_space(std::string_view text) {
    return orv::base::trim(text).empty();
}

void check_first_line(std::string_view text) {
    const std::string line = orv::git::first_line(text);
    require(line.find('\n') == line.npos, "the first line holds no line break");
    require(text.starts_with(line), "the first line starts the text");
    if (!orv::base::is_valid_utf8(text)) {
        return;
    }
    const std::string_view raw = raw_first_line(text);
    require(raw.starts_with(line) && is_all_white_space(raw.substr(line.size())),
            "only trailing white space is dropped");
    require(orv::base::trim_end(line) == line, "no trailing white space is left");
}

void check_shorten_subject(std::string_view text) {
    const std::string subject = orv::git::shorten_subject(text);
    require(subject.find('\n') == subject.npos, "the subject holds no line break");
    if (!orv::base::is_valid_utf8(text)) {
        return;
    }
    require(orv::base::is_valid_utf8(subject), "the subject is UTF-8");
    const std::string_view line = orv::base::trim(raw_first_line(text));
    if (orv::base::scalar_count(line) <= 72) {
        require(subject == line, "a subject of 72 characters or fewer is kept whole");
    } else {
        require(orv::base::scalar_count(subject) == 73 && subject.ends_with("\u2026") &&
                    line.starts_with(std::string_view(subject).substr(0, subject.size() - 3)),
                "a longer subject is its first 72 characters and an ellipsis");
    }
}

void check_format_stamp(FuzzedDataProvider& bytes) {
    orv::git::CommitStamp stamp;
    stamp.machine = bytes.ConsumeRandomLengthString(64);
    stamp.project = bytes.ConsumeRandomLengthString(64);
    for (auto* field : {&stamp.current_branch, &stamp.head_sha, &stamp.head_subject}) {
        if (bytes.ConsumeBool()) {
            *field = bytes.ConsumeRandomLengthString(64);
        }
    }
    const std::string text = orv::git::format_stamp(stamp);

    std::vector<std::string> expected = {"Machine: " + orv::git::first_line(stamp.machine),
                                         "Project: " + orv::git::first_line(stamp.project)};
    const std::pair<const char*, const std::optional<std::string>*> optional_lines[] = {
        {"Branch: ", &stamp.current_branch},
        {"Head-SHA: ", &stamp.head_sha},
        {"Head-Subject: ", &stamp.head_subject},
    };
    for (const auto& [label, value] : optional_lines) {
        if (*value) {
            expected.push_back(label + orv::git::first_line(**value));
        }
    }
    std::string joined;
    for (const std::string& line : expected) {
        joined += (joined.empty() ? "" : "\n") + line;
    }
    require(text == joined, "one line per field present, in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_first_line(text);
    check_shorten_subject(text);
    FuzzedDataProvider bytes(data, size);
    check_format_stamp(bytes);
    return 0;
}
