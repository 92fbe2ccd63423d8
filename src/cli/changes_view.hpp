#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <orv/ops/content.hpp>

// What changed, as `orv diff`, `orv show` and `orv log --stat`/`-p` write it for people: git's
// own forms, so that a person who knows `git diff --stat` reads them at once.
namespace orv::cli {

// One line per file (" notes.md | 3 ++-", " image.png | Bin"), the bars scaled to fit `width`,
// then the total (" 2 files changed, 3 insertions(+), 1 deletion(-)"); nothing for no files.
std::string stat_text(const std::vector<ops::FileStat>& files, std::size_t width, bool colour);

// The patch as git wrote it, each line in its colour when `colour`: the file headers bold, the
// hunk headers cyan, added lines green and removed ones red.
std::string patch_text(std::string_view patch, bool colour);

}  // namespace orv::cli
