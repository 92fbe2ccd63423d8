// Checks, from a Windows program under Wine, what the Windows tests rely on the git bridge for:
// git.exe found on the search path and started with CreateProcessW and pipes, drive paths both
// ways, a per-child environment reaching git, standard input, exit codes, and git ended together
// with the bridge by a job object. Prints how long each git run took.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using EnvList = std::vector<std::pair<std::string, std::string>>;

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it back unchanged.
std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(argument[i]);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring git_on_search_path() {
    wchar_t found[MAX_PATH];
    DWORD size = SearchPathW(nullptr, L"git", L".exe", MAX_PATH, found, nullptr);
    return size > 0 && size < MAX_PATH ? std::wstring(found) : std::wstring();
}

bool same_name(std::wstring_view entry, std::wstring_view name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `extra` added or replaced, as a CreateProcessW block.
std::wstring environment_block(const EnvList& extra) {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : extra) {
        std::wstring wide_name = widen(name);
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(e, wide_name); });
        entries.push_back(wide_name + L"=" + widen(value));
    }
    std::wstring joined;
    for (const auto& entry : entries) {
        joined += entry;
        joined.push_back(L'\0');
    }
    joined.push_back(L'\0');
    return joined;
}

std::vector<double> git_run_seconds;

struct Handle {
    HANDLE value = nullptr;
    explicit Handle(HANDLE handle = nullptr) : value(handle) {}
    Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            value = std::exchange(other.value, nullptr);
        }
        return *this;
    }
    ~Handle() { close(); }
    void close() {
        if (value && value != INVALID_HANDLE_VALUE) {
            CloseHandle(value);
        }
        value = nullptr;
    }
};

struct Pipe {
    Handle read, write;
};

// A pipe whose `child_end` the child inherits and whose other end stays here only.
Pipe make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
    SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
    return Pipe{Handle(read), Handle(write)};
}

std::string read_to_end(HANDLE from) {
    std::string text;
    char buffer[4096];
    DWORD size = 0;
    while (ReadFile(from, buffer, sizeof buffer, &size, nullptr) && size > 0) {
        text.append(buffer, size);
    }
    return text;
}

struct GitRun {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

struct Started {
    PROCESS_INFORMATION process{};
    Pipe input, output, error;
};

// Starts git.exe from the search path, suspended, with its three streams on pipes.
Started start_git(const std::vector<std::string>& args, const EnvList& extra_env) {
    Started started;
    std::wstring program = git_on_search_path();
    EXPECT_FALSE(program.empty()) << "git.exe is not on the search path (WINEPATH)";
    std::wstring command_line = quote_argument(program);
    for (const auto& argument : args) {
        command_line += L" " + quote_argument(widen(argument));
    }
    started.input = make_pipe(true);
    started.output = make_pipe(false);
    started.error = make_pipe(false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = started.input.read.value;
    startup.hStdOutput = started.output.write.value;
    startup.hStdError = started.error.write.value;
    std::wstring environment = environment_block(extra_env);
    EXPECT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                               environment.data(), nullptr, &startup, &started.process))
        << "CreateProcessW failed: " << GetLastError();
    // Only the child may hold these ends, or the reads below never see the end of the output.
    started.input.read.close();
    started.output.write.close();
    started.error.write.close();
    return started;
}

GitRun run_git(const std::vector<std::string>& args, const EnvList& extra_env = {},
               std::optional<std::string> input = {}) {
    auto begin = Clock::now();
    Started started = start_git(args, extra_env);
    Handle process(started.process.hProcess);
    Handle thread(started.process.hThread);
    ResumeThread(thread.value);
    GitRun run;
    std::thread error_reader([&] { run.err = read_to_end(started.error.read.value); });
    if (input) {
        DWORD written = 0;
        WriteFile(started.input.write.value, input->data(), static_cast<DWORD>(input->size()),
                  &written, nullptr);
    }
    started.input.write.close();
    run.out = read_to_end(started.output.read.value);
    error_reader.join();
    WaitForSingleObject(process.value, INFINITE);
    GetExitCodeProcess(process.value, &run.exit_code);
    git_run_seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    return run;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

fs::path fresh_directory(const fs::path& parent) {
    fs::path dir = parent / ("bridge-test-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Fresh directories in the two kinds of place a test uses: the temporary directory (Z:\tmp when
// scripts/run-windows-tests prepared the Wine prefix) and drive C: (the Wine prefix's own disk,
// where LOCALAPPDATA and USERPROFILE are).
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        dir_ = fresh_directory(temp);
        const char* local_app_data = std::getenv("LOCALAPPDATA");
        ASSERT_NE(local_app_data, nullptr);
        on_c_ = fresh_directory(local_app_data);
        ASSERT_TRUE(on_c_.string().starts_with("C:")) << on_c_;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        fs::remove_all(on_c_);
    }

    static std::string windows_path(const fs::path& path) { return path.string(); }

    fs::path dir_;
    fs::path on_c_;
};

TEST_F(BridgeTest, GitVersionRunsThroughTheSearchPath) {
    GitRun run = run_git({"--version"});
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_TRUE(run.out.starts_with("git version ")) << run.out;
}

// A backslash drive path in an argument reaches git as a Unix path; the absolute paths git prints
// come back as drive paths with forward slashes, the way Git for Windows prints them.
TEST_F(BridgeTest, DrivePathsGoInAsUnixPathsAndComeBackAsDrivePaths) {
    for (const fs::path& dir : {dir_, on_c_}) {
        SCOPED_TRACE(dir.string());
        GitRun init = run_git({"-C", windows_path(dir), "init", "-q", "repo"});
        ASSERT_EQ(init.exit_code, 0u) << init.err;
        EXPECT_TRUE(fs::exists(dir / "repo" / ".git" / "HEAD"));

        GitRun top = run_git({"-C", windows_path(dir / "repo"), "rev-parse", "--show-toplevel"});
        ASSERT_EQ(top.exit_code, 0u) << top.err;
        EXPECT_EQ(fs::path(trimmed(top.out)), dir / "repo") << top.out;

        GitRun forward = run_git({"init", "-q", (dir / "other").generic_string()});
        EXPECT_EQ(forward.exit_code, 0u) << forward.err;
        EXPECT_TRUE(fs::exists(dir / "other" / ".git" / "HEAD"));

        GitRun option = run_git({"--git-dir=" + windows_path(dir / "repo" / ".git"), "rev-parse",
                                 "--absolute-git-dir"});
        ASSERT_EQ(option.exit_code, 0u) << option.err;
        EXPECT_EQ(fs::path(trimmed(option.out)), dir / "repo" / ".git") << option.out;
    }
}

// Drive C: lies inside the Wine prefix, inside this checkout's build/: git must not take the
// checkout's repository for that of a directory on C:.
TEST_F(BridgeTest, GitDoesNotLookAboveADrive) {
    GitRun run = run_git({"-C", windows_path(on_c_), "rev-parse", "--git-dir"});
    EXPECT_EQ(run.exit_code, 128u) << run.out;
    EXPECT_NE(run.err.find("not a git repository"), std::string::npos) << run.err;
}

TEST_F(BridgeTest, PerChildEnvironmentReachesGit) {
    GitRun ident = run_git(
        {"var", "GIT_AUTHOR_IDENT"},
        {{"GIT_AUTHOR_NAME", "Bridge Probe"}, {"GIT_AUTHOR_EMAIL", "probe@example.invalid"}});
    ASSERT_EQ(ident.exit_code, 0u) << ident.err;
    EXPECT_TRUE(ident.out.starts_with("Bridge Probe <probe@example.invalid> ")) << ident.out;

    // A path in a variable is mapped too: HOME names the directory of the global configuration.
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "home" / ".gitconfig") << "[bridge]\n\tprobe = from-home\n";
    GitRun config = run_git({"config", "--global", "--get", "bridge.probe"},
                            {{"HOME", windows_path(dir_ / "home")}});
    EXPECT_EQ(config.exit_code, 0u) << config.err;
    EXPECT_EQ(trimmed(config.out), "from-home");
}

TEST_F(BridgeTest, StandardInputReachesGit) {
    GitRun run = run_git({"hash-object", "--stdin"}, {}, "hello\n");
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(trimmed(run.out), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST_F(BridgeTest, ExitCodeIsGits) {
    struct Case {
        std::vector<std::string> args;
        DWORD exit_code;
    };
    const Case cases[] = {
        {{"--version"}, 0},
        {{"no-such-command"}, 1},
        {{"-c", "alias.three=!exit 3", "three"}, 3},
        {{"-c", "alias.killed=!kill -TERM $PPID; sleep 5", "killed"}, 128 + 15},
    };
    for (const auto& c : cases) {
        GitRun run = run_git(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.front() << ": " << run.err;
    }
}

// The Unix processes whose command line starts with "git" and contains `marker`, read through
// Wine's Z: drive.
bool git_with_marker_runs(std::string_view marker) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("Z:\\proc", ignored)) {
        // A process that ends while its file is read makes the read fail, and libstdc++'s file
        // buffer throws on a failed read: such a process is not running any more.
        std::string command_line;
        try {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            command_line.assign(std::istreambuf_iterator<char>(file), {});
        } catch (const std::exception&) {
            continue;
        }
        if (command_line.starts_with(std::string_view("git\0", 4)) &&
            command_line.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool becomes(bool wanted, std::string_view marker) {
    for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
        if (git_with_marker_runs(marker) == wanted) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// The library's time-out kill ends the job the child runs in; git, a Unix process outside Wine's
// reach, must end with the bridge.
TEST_F(BridgeTest, EndingTheJobEndsGit) {
    std::string marker = "bridge-kill-probe-" + std::to_string(GetCurrentProcessId());
    Started started = start_git({"hash-object", "--stdin", "--path=" + marker}, {});
    Handle process(started.process.hProcess);
    Handle thread(started.process.hThread);
    Handle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(AssignProcessToJobObject(job.value, process.value));
    ResumeThread(thread.value);

    // git waits for the end of its input, which never comes.
    ASSERT_TRUE(becomes(true, marker)) << "git never started";
    ASSERT_TRUE(TerminateJobObject(job.value, 1));
    EXPECT_EQ(WaitForSingleObject(process.value, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(becomes(false, marker)) << "git outlived the bridge";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!git_run_seconds.empty()) {
        auto [fastest, slowest] =
            std::minmax_element(git_run_seconds.begin(), git_run_seconds.end());
        double total = 0;
        for (double seconds : git_run_seconds) {
            total += seconds;
        }
        std::printf(
            "git runs through the bridge: %zu, mean %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
            git_run_seconds.size(), 1000 * total / git_run_seconds.size(), 1000 * *fastest,
            1000 * *slowest);
    }
    return result;
}
