/*
 * Checks how the home directory is chosen, which directories are created along the way, what the
 * paths below it look like, and how a file is replaced through a temporary one. The tests of
 * home_dir and the paths under it set real environment variables for their own scope and point
 * them at temporary directories, because these calls read the environment anew and create
 * directories as a side effect. The two default-home rules are tested as plain functions instead,
 * with a fake variable lookup, so they need neither the real environment nor the disk. Failures to
 * set up a home arrive as a thrown FatalError, which fatal_message turns into text to compare,
 * while write_file_atomic returns its errors.
 */
#include <orv/owlery/home.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <orv/base/fatal.hpp>
#include <orv/platform/fs.hpp>
#include "support/files.hpp"
#include "support/platform_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_home.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv::owlery {
namespace {

using orv::testing::kNotText;
using orv::testing::kOnWindows;
using orv::testing::read_text;
using orv::testing::ScopedEnv;
using orv::testing::TempDir;
using orv::testing::TestHome;
using orv::testing::write_text;
using platform::EnvError;

using EnvValue = std::expected<std::string, EnvError>;
using FakeEnv = std::map<std::string, EnvValue>;

// Stands for a variable that is set but cannot be read as text, which the rules must tell apart
// from one that is missing.
const EnvValue kNotUnicode = std::unexpected(EnvError::NotUnicode);

// The lookup owns its map, so it can outlive the table row it was made from. A name absent from
// the map reads as not present, while an error stored in the map is handed out as it is.
platform::EnvLookup lookup(FakeEnv vars) {
    return [vars = std::move(vars)](std::string_view name) -> EnvValue {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) {
            return std::unexpected(EnvError::NotPresent);
        }
        return found->second;
    };
}

// The message of a FatalError thrown by `action`, or nothing when it returned normally.
template <typename Action>
std::optional<std::string> fatal_message(Action action) {
    // Only FatalError is caught; any other exception passes through and fails the test, so it
    // cannot be mistaken for a fatal message.
    try {
        action();
    } catch (const base::FatalError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// Takes the reason from the standard library, so the tests do not spell out wording that may
// differ between systems.
std::string reason_of(std::errc error) {
    return std::make_error_code(error).message();
}

// The variable whose directory holds the default home on this system (joined with "orv" on
// both), and the fatal text when neither it nor its fallback is set.
#ifdef _WIN32
constexpr const char* kDataHomeVariable = "LOCALAPPDATA";
#else
constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
#endif

// A path name that is not valid text: bytes that are not UTF-8 on Linux, an unpaired surrogate
// on Windows (where names are UTF-16, and a narrow string would be read in the ANSI code page).
fs::path not_text_name(std::string_view before, std::string_view after) {
#ifdef _WIN32
    return fs::path(std::wstring(before.begin(), before.end()) + L"\xD800" +
                    std::wstring(after.begin(), after.end()));
#else
    return fs::path(std::string(before) + "\xFF" + std::string(after));
#endif
}

// ---- home resolution ----------------------------------------------------------------------

TEST(HomeTest, MissingOrvHomeIsCreatedWithParents) {
    TempDir dir;
    const fs::path home = dir.path() / "a" / "b" / "home";
    ScopedEnv env("ORV_HOME", home.string());

    // The call under test both returns the path and creates the directory, so it has to come
    // before the check on disk.
    EXPECT_EQ(home_dir(), home);
    EXPECT_TRUE(fs::is_directory(home));

    EXPECT_EQ(tracked_dir(), home / "psyches" / "tracked");
    EXPECT_TRUE(fs::is_directory(home / "psyches"));
    EXPECT_TRUE(fs::is_directory(home / "psyches" / "tracked"));

    EXPECT_EQ(owlery_dir(), home / "owlery");
    EXPECT_TRUE(fs::is_directory(home / "owlery"));
}

TEST(HomeTest, UnusableOrvHomeFallsBackToTheDefaultHome) {
    // In all three rows ORV_HOME gives no usable path. In the "not text" row the value is not
    // used, as the flag selects kNotText instead.
    const struct {
        std::string name;
        std::optional<std::string> value;
        bool not_text = false;
    } cases[] = {
        {"empty", std::string()},
        {"unset", std::nullopt},
        {"not text", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both branches build the object in place, so exactly one ScopedEnv exists, and it
        // restores the variable once.
        ScopedEnv home_env =
            c.not_text ? ScopedEnv("ORV_HOME", kNotText) : ScopedEnv("ORV_HOME", c.value);
        // The fallback is pointed into the temporary directory too; otherwise the test would
        // create a directory in the real user's data home.
        ScopedEnv data_env(kDataHomeVariable, platform::path_to_utf8_lossy(dir.path() / "data"));

        EXPECT_EQ(home_dir(), dir.path() / "data" / "orv");
        EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "orv"));
    }
}

// Enters a directory for one test and returns to the previous one.
struct ScopedCurrentPath {
    explicit ScopedCurrentPath(const fs::path& dir) { fs::current_path(dir); }
    ~ScopedCurrentPath() { fs::current_path(previous); }
    // This initialiser runs before the constructor's body, so it records the old directory before
    // the body changes to the new one.
    fs::path previous = fs::current_path();
};

TEST(HomeTest, RelativeOrvHomeIsKeptAsGiven) {
    TempDir dir;
    // Declared after the temporary directory and so destroyed before it: the process leaves the
    // directory before it is removed, which Windows requires.
    ScopedCurrentPath cwd(dir.path());
    ScopedEnv env("ORV_HOME", "rel/home");

    // The returned path stays relative and is not resolved against the current directory, although
    // the directory created does lie below it.
    EXPECT_EQ(home_dir(), fs::path("rel/home"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "rel" / "home"));
}

TEST(HomeTest, ExistingFileAtOrvHomeIsLeftAlone) {
    TempDir dir;
    const fs::path file = dir.path() / "home-file";
    write_text(file, "keep");
    ScopedEnv env("ORV_HOME", file.string());

    // An existing path is returned even when it is a file, with no error at this point; trouble
    // comes later, when something has to be created below it.
    EXPECT_EQ(home_dir(), file);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(read_text(file), "keep");
}

TEST(HomeTest, UncreatableHomesAreFatalWithTheSystemReason) {
    TempDir dir;
    const fs::path file = dir.path() / "plain-file";
    write_text(file, "");
    const std::string not_a_directory = reason_of(std::errc::not_a_directory);

    {
        // A directory cannot be made beneath a plain file, which gives a dependable failure that
        // does not hinge on permissions.
        ScopedEnv env("ORV_HOME", (file / "home").string());
        EXPECT_EQ(fatal_message([] { home_dir(); }),
                  "Failed to create ORV_HOME directory: " + not_a_directory);
    }
    {
        // The same obstacle reached through the default home has its own message, so a user can
        // tell whether the fault lies in ORV_HOME or elsewhere.
        ScopedEnv home_env("ORV_HOME", std::nullopt);
        ScopedEnv data_env(kDataHomeVariable, platform::path_to_utf8_lossy(file));
        EXPECT_EQ(fatal_message([] { home_dir(); }),
                  "Failed to create orv home directory: " + not_a_directory);
    }
}

TEST(HomeTest, NoLocalAppDataNorUserProfileIsFatalOnWindows) {
    if (!kOnWindows) {
        GTEST_SKIP() << "the Windows rule decides the default home only on Windows";
    }
    // Each source of a home has to be removed, or the machine's own settings would supply one and
    // nothing would fail.
    ScopedEnv home_env("ORV_HOME", std::nullopt);
    ScopedEnv local_env("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile_env("USERPROFILE", std::nullopt);

    EXPECT_EQ(fatal_message([] { home_dir(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
}

TEST(HomeTest, DefaultHomeWithoutXdgDataHomeOrHomeIsFatal) {
    if (kOnWindows) {
        GTEST_SKIP() << "the XDG rule decides the default home only on Linux";
    }
    ScopedEnv home_env("ORV_HOME", std::nullopt);
    ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
    // HOME is the fallback for XDG_DATA_HOME, so the failure shows only once both are gone.
    ScopedEnv user_home_env("HOME", std::nullopt);

    EXPECT_EQ(fatal_message([] { home_dir(); }),
              "XDG_DATA_HOME or HOME must be set: environment variable not found");
}

// A home that is a file lets home_dir return, so the fixed directories below it are what fail.
TEST(HomeTest, FixedDirectoriesThatCannotBeCreatedAreFatal) {
    TempDir dir;
    const fs::path file = dir.path() / "home-file";
    write_text(file, "");
    ScopedEnv env("ORV_HOME", file.string());
    const std::string not_a_directory = reason_of(std::errc::not_a_directory);

    // The message names the step that failed first. The agent's worktree path goes through the
    // tracked directory, so it fails with that directory's text, before quill plays any part.
    EXPECT_EQ(fatal_message([] { owlery_dir(); }),
              "Failed to create owlery directory: " + not_a_directory);
    EXPECT_EQ(fatal_message([] { tracked_dir(); }),
              "Failed to create psyche directory: " + not_a_directory);
    EXPECT_EQ(fatal_message([] { agent_worktree_dir("quill"); }),
              "Failed to create psyche directory: " + not_a_directory);
}

TEST(HomeTest, RemovedDirectoriesAreMadeAgainOnTheNextCall) {
    TestHome home;
    tracked_dir();
    // Deletes the whole home after a first successful call; an implementation that remembered
    // having created it would return a path to nothing.
    fs::remove_all(home.home());

    EXPECT_EQ(tracked_dir(), home.home() / "psyches" / "tracked");
    EXPECT_TRUE(fs::is_directory(home.home() / "psyches" / "tracked"));
}

TEST(HomeTest, ChangingOrvHomeMovesLaterPaths) {
    TempDir first;
    TempDir second;
    ScopedEnv env("ORV_HOME", first.path().string());
    const fs::path before = agent_worktree_dir("quill");
    {
        // The inner setting hides the outer one until the block ends, and must take effect at once
        // even though a path was already computed from the first home.
        ScopedEnv moved("ORV_HOME", second.path().string());
        EXPECT_EQ(agent_worktree_dir("quill"),
                  second.path() / "psyches" / "tracked" / "agents" / "quill");
    }
    // A path already handed out is a plain value and still points into the first home.
    EXPECT_EQ(before, first.path() / "psyches" / "tracked" / "agents" / "quill");
}

// ---- default home rules -------------------------------------------------------------------

struct XdgCase {
    const char* name;
    FakeEnv env;
    // On failure this holds the description of the environment error, not the longer text that
    // home_dir puts around it.
    std::expected<fs::path, std::string> expected;
};

TEST(HomeTest, XdgRuleChoosesDataHomeThenHome) {
    if (kOnWindows) {
        GTEST_SKIP() << "the XDG rule's absolute paths (/data) are relative on Windows, where the "
                        "rule is not used";
    }
    const std::string not_found = platform::describe(EnvError::NotPresent);
    const std::string not_unicode = platform::describe(EnvError::NotUnicode);
    // A data home counts only if it is readable, non-empty and absolute: "data" is passed over and
    // /home/u then gives /home/u/.local/share/orv. When both fail, the error is the one for HOME,
    // so a relative data home without HOME reads as not found. An empty HOME counts as missing.
    const XdgCase cases[] = {
        {"data home wins", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/orv"},
        {"data home alone", {{"XDG_DATA_HOME", "/data"}}, "/data/orv"},
        {"home alone", {{"HOME", "/home/u"}}, "/home/u/.local/share/orv"},
        {"relative data home ignored",
         {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/orv"},
        {"empty data home ignored",
         {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.local/share/orv"},
        {"data home not text",
         {{"XDG_DATA_HOME", kNotUnicode}, {"HOME", "/home/u"}},
         "/home/u/.local/share/orv"},
        {"nothing set", {}, std::unexpected(not_found)},
        {"relative data home, no home", {{"XDG_DATA_HOME", "data"}}, std::unexpected(not_found)},
        {"home not text", {{"HOME", kNotUnicode}}, std::unexpected(not_unicode)},
        {"empty home", {{"HOME", ""}}, std::unexpected(not_found)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xdg_default_home(lookup(c.env)), c.expected) << c.name;
    }
}

struct WindowsCase {
    const char* name;
    FakeEnv env;
    // A string and not a path, so the rule can be tested on Linux as well, where a backslash does
    // not separate path components.
    std::expected<std::string, std::string> expected;
};

TEST(HomeTest, WindowsRuleChoosesLocalAppDataThenUserProfile) {
    const std::string not_found = platform::describe(EnvError::NotPresent);
    const std::string not_unicode = platform::describe(EnvError::NotUnicode);
    const WindowsCase cases[] = {
        {"local app data",
         {{"LOCALAPPDATA", R"(C:\Users\a\AppData\Local)"}, {"USERPROFILE", R"(C:\Other)"}},
         R"(C:\Users\a\AppData\Local\orv)"},
        {"local app data with trailing separator",
         {{"LOCALAPPDATA", R"(D:\Local\)"}},
         R"(D:\Local\orv)"},
        {"empty local app data",
         {{"LOCALAPPDATA", ""}, {"USERPROFILE", R"(C:\Users\a)"}},
         R"(C:\Users\a\AppData\Local\orv)"},
        {"local app data not text",
         {{"LOCALAPPDATA", kNotUnicode}, {"USERPROFILE", R"(C:\Users\a)"}},
         R"(C:\Users\a\AppData\Local\orv)"},
        {"profile with trailing separator",
         {{"USERPROFILE", R"(C:\Users\a\)"}},
         R"(C:\Users\a\AppData\Local\orv)"},
        {"empty profile accepted", {{"USERPROFILE", ""}}, R"(AppData\Local\orv)"},
        {"nothing set", {}, std::unexpected(not_found)},
        {"empty local app data, no profile", {{"LOCALAPPDATA", ""}}, std::unexpected(not_found)},
        {"profile not text",
         {{"LOCALAPPDATA", kNotUnicode}, {"USERPROFILE", kNotUnicode}},
         std::unexpected(not_unicode)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_default_home(lookup(c.env)), c.expected) << c.name;
    }
}

// ---- paths below the home -----------------------------------------------------------------

struct PathCase {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; they wrap functions
    // that take different arguments into one shape.
    fs::path (*make)();
    fs::path relative;       // the expected result, relative to the home
    fs::path created;        // a fixed directory the call makes
    // For a nested path this may be the parent: the agent worktree row names "agents", which also
    // proves that nothing beneath it was made.
    fs::path never_created;  // the directory the path names, left to its owner
};

TEST(HomePathsTest, CreateOnlyTheFixedDirectories) {
    const fs::path tracked = fs::path("psyches") / "tracked";
    const PathCase cases[] = {
        {"seed", [] { return seed_repo_dir(); }, tracked / "seed", tracked, tracked / "seed"},
        {"agent worktree", [] { return agent_worktree_dir("quill"); }, tracked / "agents" / "quill",
         tracked, tracked / "agents"},
        {"project worktree", [] { return project_worktree_dir("web"); },
         tracked / "projects" / "web", tracked, tracked / "projects"},
        {"agent info", [] { return agent_info_path("quill"); },
         tracked / "agents" / "quill" / "info.json", tracked, tracked / "agents"},
        {"owlery agent", [] { return owlery_agent_dir("quill"); }, fs::path("owlery") / "quill",
         "owlery", fs::path("owlery") / "quill"},
        {"owlery info", [] { return owlery_info_path("quill"); },
         fs::path("owlery") / "quill" / "info.json", "owlery", fs::path("owlery") / "quill"},
    };
    for (const auto& c : cases) {
        // A new home for each row, so directories made by an earlier call cannot satisfy or spoil
        // the checks of a later one.
        TestHome home;
        EXPECT_EQ(c.make(), home.home() / c.relative) << c.name;
        EXPECT_TRUE(fs::is_directory(home.home() / c.created)) << c.name;
        EXPECT_FALSE(fs::exists(home.home() / c.never_created)) << c.name;
    }
}

TEST(HomePathsTest, BranchNames) {
    EXPECT_EQ(agent_branch("quill"), "a-quill");
    EXPECT_EQ(project_branch("web"), "p-web");
}

TEST(HomePathsTest, GitPathTextHasForwardSlashesAndNoVerbatimPrefix) {
    // The prefix is dropped only at the very start, so "/a//?/b" keeps its middle part.
    // Backslashes become slashes on Linux too. The three bytes EF BF BD are the UTF-8 form of the
    // replacement character, put where the name was not text.
    const std::pair<fs::path, std::string> cases[] = {
        {"/home/u/orv/psyches/tracked", "/home/u/orv/psyches/tracked"},
        {R"(C:\x\y)", "C:/x/y"},
        {R"(\\?\C:\orv\tracked)", "C:/orv/tracked"},
        {"//?/C:/orv", "C:/orv"},
        {"/a//?/b", "/a//?/b"},
        {not_text_name("/a/", "/b"), "/a/\xEF\xBF\xBD/b"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(git_path_text(input), expected) << platform::path_to_utf8_lossy(input);
    }
}

// ---- write then rename ----------------------------------------------------------------------

TEST(WriteFileAtomicTest, LeavesExactBytesAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "info.json";
    // The old content is longer, so writing over it without shortening the file would leave a
    // visible tail.
    write_text(target, "old content that is longer than the new one");
    // The length is given because the text contains a zero byte: seven characters of JSON, a
    // newline, the zero and 0xFF make ten. Without it the string would stop after eight.
    const std::string bytes("{\"a\":1}\n\0\xFF", 10);

    ASSERT_TRUE(write_file_atomic(target, bytes).has_value());

    EXPECT_EQ(read_text(target), bytes);
    EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));
    // Counting the entries also catches a temporary left under some other name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicTest, IntoAMissingDirectoryFailsAndCreatesNothing) {
    TempDir dir;
    auto written = write_file_atomic(dir.path() / "missing" / "info.json", "{}");

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
    // The missing parent must not be created as a help to the caller, and no temporary may be left
    // in the directory above.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A failed rename keeps the old target and leaves the full new content in the temporary file,
// which also shows the temporary's name: a name that is not text falls back to "epoch".
TEST(WriteFileAtomicTest, FailedRenameKeepsTargetAndTemporary) {
    std::vector<std::pair<fs::path, std::string>> cases = {{"info.json", "info.json.tmp"}};
    // Wine keeps Windows names as UTF-8 names on Linux, so it cannot create a name holding an
    // unpaired surrogate; the case runs on Linux only.
    if (!kOnWindows) {
        cases.emplace_back(not_text_name("", ".json"), "epoch.tmp");
    }
    for (const auto& [name, temporary] : cases) {
        TempDir dir;
        const fs::path target = dir.path() / name;
        // A file cannot be renamed over a directory, so the write gets as far as the full
        // temporary and then fails in its last step.
        fs::create_directory(target);
        // Content inside the target shows that the failed write did not clear the directory to
        // make room.
        write_text(target / "inside", "x");

        EXPECT_FALSE(write_file_atomic(target, "new").has_value()) << temporary;

        EXPECT_TRUE(fs::is_directory(target)) << temporary;
        EXPECT_EQ(read_text(target / "inside"), "x") << temporary;
        EXPECT_EQ(read_text(dir.path() / temporary), "new") << temporary;
    }
}

// On Windows an editor, the search indexer, an antivirus scan or a sync client may hold info.json
// for a moment without letting it be replaced or deleted: the write waits for it to let go
// instead of failing.
TEST(WriteFileAtomicTest, LandsOnceAProgramHoldingTheTargetLetsGo) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows: on Linux a program holding a file never stops a rename over it";
#else
    TempDir dir;
    const fs::path target = dir.path() / "info.json";
    write_text(target, "old");
    // The share mode leaves out deletion, so Windows refuses to replace the file for as long as
    // this handle is open.
    const HANDLE held =
        ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is let go from another thread, because the write below blocks this one while it
    // waits. The handle is captured by value.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::CloseHandle(held);
    });
    const auto written = write_file_atomic(target, "new");
    // Joined before the assertion: an ASSERT that returned early would destroy a thread still
    // joinable, and that ends the whole process.
    release.join();

    ASSERT_TRUE(written.has_value()) << written.error().debug();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));
#endif
}

}  // namespace
}  // namespace orv::owlery
