/*
 * Tells a test which system it is on and supplies the sentence that explains why it skips or does
 * less there. kOnWindows is settled when the program is built, while under_wine() asks the running
 * system, so a limit of Wine alone needs the call and a limit of Windows the constant. The
 * messages are views of string literals and stay valid for the whole run.
 */
#pragma once

// What some tests need and one of the systems the suite runs on cannot give them; such a test
// skips there and says why.

#include <string_view>

namespace orv::testing {

#ifdef _WIN32
// True under Wine as well, since the same Windows program runs there.
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// Whether this Windows program runs under Wine, which differs from Windows in a few places the
// tests reach. Always false on Linux.
bool under_wine();

inline constexpr std::string_view kNoSymlinksOnWindows =
    "symbolic links: mingw-w64's std::filesystem cannot create them on Windows";
inline constexpr std::string_view kNoFifosOnWindows = "Windows has no FIFOs (mkfifo)";
inline constexpr std::string_view kNoDevZeroOnWindows = "Windows has no /dev/zero";
inline constexpr std::string_view kNoReplaceOfAnOpenFileUnderWine =
    "Wine cannot rename over a file another handle holds open (Windows 10 can, with POSIX "
    "semantics), so a save racing a reader may fail there";
// CTest reads a test's output until the pipe's writing ends are closed, so one surviving process
// that inherited it holds up the run.
inline constexpr std::string_view kGitBridgeOutlivesAKilledWriterUnderWine =
    "under Wine the git bridge of a writer killed mid-run can outlive it, blocked in a read, and "
    "keep CTest's output pipe open";

// On Linux a backslash is an ordinary character: a\b is one file name there, not b inside a.
inline constexpr std::string_view kGitBridgeKeepsRelativeBackslashesUnderWine =
    "under Wine the git bridge hands a relative path to Linux git as it is, and Linux git reads "
    "its backslashes as part of one file name (Git for Windows reads them as separators)";
inline constexpr std::string_view kGitBridgeReadsNoWindowsPathsInFilesUnderWine =
    "under Wine the git bridge runs Linux git, which cannot read a Windows path (Z:\\...) that "
    "the library writes into a file of git's (Git for Windows reads it)";
inline constexpr std::string_view kNoNoticesInOlderSubdirectoriesUnderWine =
    "under Wine, ReadDirectoryChangesW on a whole tree tells nothing of a file written in a "
    "directory two levels down that was there before the watch began (seen here; Windows tells "
    "it)";
// Eight seconds at one rewrite per 50 ms is about 160 rewrites without a notice.
inline constexpr std::string_view kNoNoticesOfRewritesUnderWine =
    "under Wine, ReadDirectoryChangesW told of a file's first rewrites and then of none more for "
    "8 s while it was rewritten every 50 ms (seen here, with no commit failing; not yet tried on "
    "Windows itself)";
inline constexpr std::string_view kOneHandlePerTreeOnWindows =
    "on Windows one ReadDirectoryChangesW handle watches a whole tree: there is no limit of "
    "watches per directory to reach";
// This one explains a smaller test, two writers for four, not a skipped one.
inline constexpr std::string_view kFewerWritersUnderWine =
    "under Wine every git run goes through the git bridge and Wine's single server, and four "
    "writers at once on two cores push single runs past their 500 ms limits; two writers show "
    "the same sharing. They start a second apart: started together, their first commits met "
    "while both processes were still starting up, and a run of the first round passed its limit";

}  // namespace orv::testing
