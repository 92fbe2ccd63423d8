#include <orv/ops/git_view.hpp>

namespace orv::ops {

std::expected<std::string, git::GitError> run_view(git::Place place,
                                                   const std::filesystem::path& dir,
                                                   std::vector<std::string> args, bool raw) {
    if (args.empty() || args.front() != "--no-optional-locks") {
        args.insert(args.begin(), "--no-optional-locks");
    }
    return git::run_git({.place = place,
                         .dir = dir,
                         .args = std::move(args),
                         .limit = git::limits::kContent,
                         .raw_output = raw});
}

std::vector<std::string> diff_arguments(std::string_view subcommand, bool patch) {
    std::vector<std::string> args = {
        "--no-optional-locks", "--literal-pathspecs",
        // Names outside ASCII as they are, not as octal escapes.
        "-c", "core.quotePath=false",
        // "i/" and "w/" instead of "a/" and "b/" where the user asked for them.
        "-c", "diff.mnemonicPrefix=false", std::string(subcommand), "--no-color", "--no-ext-diff",
        "--no-textconv", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/", "--unified=3", "-z",
        "--numstat"};
    if (patch) {
        args.push_back("--patch");
    }
    return args;
}

}  // namespace orv::ops
