/*
 * Renders an agent's changes for people in two separate forms. The statistics form walks the files
 * twice: the first pass finds the widest name, the largest change and the totals, and the second
 * pads and scales each line from those. The patch form is one pass over git's text that tracks
 * whether it is inside a hunk and picks a colour per line. Both return finished text and keep no
 * state between calls.
 */
#include <orv/cli/changes_view.hpp>

#include <algorithm>

#include <orv/base/utf8.hpp>
#include <orv/cli/output.hpp>

namespace orv::cli {
namespace {

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::size_t digits(std::uint64_t value) {
    return std::to_string(value).size();
}

}  // namespace

std::string stat_text(const std::vector<ops::FileStat>& files, std::size_t width, bool colour) {
    if (files.empty()) {
        return {};
    }
    std::size_t name_width = 0;
    std::uint64_t most = 0;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool binary = false;
    for (const ops::FileStat& file : files) {
        // A file lacking either count is shown as "Bin"; for the totals its absent counts are
        // taken as zero.
        binary = binary || !file.added || !file.removed;
        name_width = std::max(name_width, base::scalar_count(file.path));
        const std::uint64_t changed = file.added.value_or(0) + file.removed.value_or(0);
        most = std::max(most, changed);
        added += file.added.value_or(0);
        removed += file.removed.value_or(0);
    }
    // At least three columns when a binary file is listed, so that "Bin" fits and the unsigned
    // `count_width - 3` below cannot wrap.
    const std::size_t count_width = std::max<std::size_t>(digits(most), binary ? 3 : 0);
    // " name | count " and the bar; the bar gets what the width leaves, at least ten columns.
    const std::size_t fixed = 1 + name_width + 3 + count_width + 1;
    // For "notes.md" with 3 changes at width 80, `fixed` is 1 + 8 + 3 + 1 + 1 = 14, which leaves
    // 66 columns for the bar. Comparing before subtracting keeps a narrow width from wrapping.
    const std::size_t bar_room = width > fixed + 10 ? width - fixed : 10;
    std::string text;
    for (const ops::FileStat& file : files) {
        std::string line = " " + file.path;
        line.append(name_width - base::scalar_count(file.path), ' ');
        line += " | ";
        if (!file.added || !file.removed) {
            line += std::string(count_width - 3, ' ') + "Bin";
            text += line + "\n";
            continue;
        }
        const std::uint64_t changed = *file.added + *file.removed;
        const std::string count = std::to_string(changed);
        line += std::string(count_width - count.size(), ' ') + count;
        std::uint64_t plus = *file.added;
        std::uint64_t minus = *file.removed;
        // Bars are scaled by the largest change among the files, so their lengths compare across
        // lines. With `most` 200 and room for 50, 199 added and 1 removed become 49 and 1 marks.
        if (most > bar_room) {
            // Scaled as git scales: every change that is there shows at least one mark.
            plus = plus == 0 ? 0 : std::max<std::uint64_t>(1, plus * bar_room / most);
            minus = minus == 0 ? 0 : std::max<std::uint64_t>(1, minus * bar_room / most);
        }
        // A file with zero counts, such as one whose mode alone changed, ends after its count with
        // no trailing space.
        if (changed > 0) {
            line += " " + paint(std::string(plus, '+'), Paint::Added, colour && plus > 0) +
                    paint(std::string(minus, '-'), Paint::Removed, colour && minus > 0);
        }
        text += line + "\n";
    }
    text += " " + plural(files.size(), "file changed", "files changed");
    if (added > 0) {
        text += ", " + plural(added, "insertion(+)", "insertions(+)");
    }
    if (removed > 0) {
        text += ", " + plural(removed, "deletion(-)", "deletions(-)");
    }
    return text + "\n";
}

std::string patch_text(std::string_view patch, bool colour) {
    if (!colour) {
        return std::string(patch);
    }
    std::string text;
    // The "+++" and "---" file headers start like added and removed lines; this flag is what tells
    // them apart, so it must be updated before the colour is chosen.
    bool in_hunk = false;
    for (std::size_t start = 0; start < patch.size();) {
        const std::size_t end = std::min(patch.find('\n', start), patch.size());
        const std::string_view line = patch.substr(start, end - start);
        // Remembers whether the line had a newline, so that a patch without a final one does not
        // gain it.
        const bool ended = end < patch.size();
        start = end + 1;
        if (line.starts_with("diff --git ")) {
            in_hunk = false;
        } else if (line.starts_with("@@")) {
            in_hunk = true;
        }
        Paint kind = Paint::Header;
        bool plain = false;
        if (line.starts_with("@@")) {
            kind = Paint::Hunk;
        } else if (in_hunk && line.starts_with("+")) {
            kind = Paint::Added;
        } else if (in_hunk && line.starts_with("-")) {
            kind = Paint::Removed;
        } else if (in_hunk) {
            plain = true;
        }
        text += plain || line.empty() ? std::string(line) : paint(line, kind, true);
        if (ended) {
            text += "\n";
        }
    }
    return text;
}

}  // namespace orv::cli
