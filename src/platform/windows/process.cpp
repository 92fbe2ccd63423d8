#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/utf8.hpp"
#include "platform/windows/win.hpp"

namespace orv::platform {

using windows::last_win32_error;
using windows::OwnedHandle;
using windows::widen;

struct Child::Native {
    OwnedHandle process;
    // Every process the child starts joins its job, so the job is what ends "the child and all it
    // started"; closing the last handle to it ends them too (see below). Empty when the system
    // would not put the child in a job (see start_process).
    OwnedHandle job;
    DWORD pid = 0;
    OwnedHandle input;  // our ends of the child's pipes; empty when not a pipe or already closed
    OwnedHandle output;
    OwnedHandle error;
    bool exited = false;  // seen exiting by wait_for_exit

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();
};

namespace {

// How long the outputs are still read after the child itself has exited (see the Linux backend:
// a descendant that outlives the child may hold them open for as long as it lives).
constexpr std::chrono::milliseconds kDescendantGrace{100};
constexpr DWORD kPipeBuffer = 65536;

std::unexpected<base::IoError> failed() {
    return std::unexpected(last_win32_error());
}

// ---- Finding the program ----------------------------------------------------------------------

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring env_wide(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

std::vector<std::wstring> split_list(std::wstring_view list) {
    std::vector<std::wstring> items;
    while (!list.empty()) {
        const std::size_t end = std::min(list.size(), list.find(L';'));
        std::wstring_view item = list.substr(0, end);
        list.remove_prefix(std::min(list.size(), end + 1));
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
            item = item.substr(1, item.size() - 2);
        }
        if (!item.empty()) {
            items.emplace_back(item);
        }
    }
    return items;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(windows::extended_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extension of the last name in `path` (".exe"), or nothing.
std::optional<std::wstring_view> extension_of(std::wstring_view path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring_view::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) {
        return std::nullopt;
    }
    return path.substr(dot);
}

// Only these are started. A batch file (.bat, .cmd: depot_tools' git.bat, a shim) runs through
// cmd.exe, which reads the whole command line again by its own rules, so "%", "&", "^" and line
// breaks in an argument (a commit message, a path) would be expanded, cut or run as commands; a
// script (.js, .vbs, .py) does not start at all.
bool is_startable(std::wstring_view extension) {
    return same_name(extension, L".exe") || same_name(extension, L".com");
}

struct Search {
    std::optional<std::wstring> found;
    std::vector<std::wstring> skipped;  // files that fit the name but are not started
};

// `base` as the command interpreter would find it: as given when it has an extension, then with
// each extension of PATHEXT. A match that is not startable is noted and passed over.
bool look_for(const std::wstring& base, const std::vector<std::wstring>& extensions,
              Search& search) {
    const auto consider = [&](std::wstring candidate, std::wstring_view extension) {
        if (!is_file(candidate)) {
            return false;
        }
        if (is_startable(extension)) {
            search.found = std::move(candidate);
            return true;
        }
        search.skipped.push_back(std::move(candidate));
        return false;
    };
    if (const auto extension = extension_of(base); extension && consider(base, *extension)) {
        return true;
    }
    for (const std::wstring& extension : extensions) {
        if (consider(base + extension, extension)) {
            return true;
        }
    }
    return false;
}

// Nothing startable found is the same failure as on Linux (no such file), not a Win32 error: no
// Win32 call failed. The files passed over are named, or the person would see a git.bat first on
// PATH and not know why git "cannot be started".
std::unexpected<base::IoError> not_found(const std::wstring& name, const Search& search) {
    base::IoError error =
        base::io_error_from(std::make_error_code(std::errc::no_such_file_or_directory));
    if (!search.skipped.empty()) {
        std::string skipped;
        for (std::size_t i = 0; i < search.skipped.size() && i < 3; ++i) {
            skipped += (i == 0 ? "" : ", ") + windows::narrow_lossy(search.skipped[i]);
        }
        error.detail = "no program " + windows::narrow_lossy(name) +
                       " (.exe or .com) found; passed over " + skipped +
                       ": only .exe and .com programs are started (a batch file would run through "
                       "cmd.exe, which reads the arguments again, and a script does not start)";
    }
    return std::unexpected(std::move(error));
}

struct FoundProgram {
    std::wstring path;
    bool remembered = false;  // from an earlier search
};

// Where a search of PATH found a program, per program name, PATH and PATHEXT: each search asks
// every directory before the match, and one on a network drive that does not answer would stall
// every git start (before its time limit runs) instead of the first.
struct SearchKey {
    std::wstring program;
    std::wstring path;
    std::wstring extensions;
    auto operator<=>(const SearchKey&) const = default;
};
std::mutex found_mutex;
std::map<SearchKey, std::wstring> found_programs;
constexpr std::size_t kFoundProgramsKept = 64;

std::optional<std::wstring> remembered_program(const SearchKey& key) {
    std::lock_guard lock(found_mutex);
    const auto at = found_programs.find(key);
    return at == found_programs.end() ? std::nullopt : std::optional<std::wstring>(at->second);
}

void remember_program(const SearchKey& key, const std::wstring& path) {
    std::lock_guard lock(found_mutex);
    if (found_programs.size() >= kFoundProgramsKept) {
        found_programs.clear();
    }
    found_programs[key] = path;
}

void forget_program(const SearchKey& key) {
    std::lock_guard lock(found_mutex);
    found_programs.erase(key);
}

SearchKey search_key(const std::string& program) {
    return SearchKey{widen(program), env_wide(L"PATH"), env_wide(L"PATHEXT")};
}

// The program to start. A bare name is looked up in the directories of PATH only: CreateProcessW's
// own search tries the current directory (and the system directories) first, so a git.exe
// planted in a repository would run in place of the user's.
std::expected<FoundProgram, base::IoError> find_program(const std::string& program) {
    const SearchKey key = search_key(program);
    const std::wstring& name = key.program;
    std::vector<std::wstring> extensions = split_list(key.extensions);
    if (extensions.empty()) {
        extensions = {L".COM", L".EXE", L".BAT", L".CMD"};
    }
    Search search;
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (look_for(name, extensions, search)) {
            return FoundProgram{std::move(*search.found)};
        }
        return not_found(name, search);
    }
    if (name.empty()) {
        return not_found(name, search);
    }
    if (auto remembered = remembered_program(key)) {
        return FoundProgram{std::move(*remembered), true};
    }
    for (std::wstring dir : split_list(key.path)) {
        if (dir.back() != L'\\' && dir.back() != L'/') {
            dir += L'\\';
        }
        if (look_for(dir + name, extensions, search)) {
            // A match in a relative directory depends on the current directory: not kept.
            if (std::filesystem::path(dir).is_absolute()) {
                remember_program(key, *search.found);
            }
            return FoundProgram{std::move(*search.found)};
        }
    }
    return not_found(name, search);
}

// ---- The command line and the environment -----------------------------------------------------

// One argument as CommandLineToArgvW (and the C runtime) will split it back out: quoted when it
// is empty or holds white space or a quote; inside quotes, a run of backslashes is doubled when a
// quote (the closing one included) follows it, and each quote is escaped.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program's own name follows simpler rules (no escapes: a quote only starts or ends a quoted
// part), and a path cannot hold a quote.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        line += L' ';
        append_argument(line, widen(arg));
    }
    return line;
}

// The name of a NAME=VALUE entry; the drive entries ("=C:=C:\x") start with '='.
std::wstring_view entry_name(std::wstring_view entry) {
    return entry.substr(0, entry.find(L'=', 1));
}

// Our environment without the `removed` names and with `extra` laid over it (names compare
// without regard to case, as Windows does; the last setting of a name in `extra` wins), as the
// block CreateProcessW takes: sorted by name, each entry ended by a null, and the whole by one
// more.
std::wstring environment_block(const std::vector<std::string>& removed,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
    for (const auto& [name, value] : extra) {
        std::wstring wide_name = widen(name);
        std::erase_if(wide_extra, [&](const auto& set) { return same_name(set.first, wide_name); });
        wide_extra.emplace_back(std::move(wide_name), widen(value));
    }
    std::vector<std::wstring> entries;
    if (wchar_t* strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const std::wstring_view name = entry_name(text);
            const bool overridden =
                std::any_of(wide_extra.begin(), wide_extra.end(),
                            [&](const auto& set) { return same_name(set.first, name); }) ||
                is_removed_name(windows::narrow_lossy(name), removed);
            if (!overridden) {
                entries.emplace_back(text);
            }
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : wide_extra) {
        entries.push_back(name + L"=" + value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::wstring_view left = entry_name(a);
        const std::wstring_view right = entry_name(b);
        return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                      static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) {
        block += L'\0';
    }
    return block;
}

// ---- Standard streams -------------------------------------------------------------------------

struct PipeEnds {
    OwnedHandle ours;    // overlapped, not inheritable
    OwnedHandle childs;  // inheritable
};

// A pipe whose end of ours can be waited on with a time limit and cancelled: an anonymous pipe
// (CreatePipe) cannot do overlapped I/O, so it is a named pipe under a name used once.
std::expected<PipeEnds, base::IoError> make_pipe(bool child_reads) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = std::random_device{}();
    const std::wstring name = L"\\\\.\\pipe\\orv-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter.fetch_add(1) ^ salt);
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    OwnedHandle ours(::CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!ours.is_open()) {
        return failed();
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle childs(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                     &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childs.is_open()) {
        return failed();
    }
    return PipeEnds{std::move(ours), std::move(childs)};
}

std::expected<OwnedHandle, base::IoError> open_null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.is_open()) {
        return failed();
    }
    return null_device;
}

// An inheritable copy of one of our own standard handles, or nothing when we have none.
OwnedHandle inherited_copy(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) {
        return OwnedHandle();
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return OwnedHandle();
    }
    return OwnedHandle(copy);
}

struct StdioPlan {
    std::array<OwnedHandle, 3> childs;  // closed in the parent once the child has started
    OwnedHandle input;                  // the parent's ends
    OwnedHandle output;
    OwnedHandle error;
};

std::expected<void, base::IoError> plan_stream(StdioPlan& plan, int target, Stdio kind,
                                               bool child_reads, OwnedHandle& parent_end) {
    static constexpr std::array<DWORD, 3> kStdHandles = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                                         STD_ERROR_HANDLE};
    if (kind == Stdio::Inherit) {
        plan.childs[target] = inherited_copy(kStdHandles[target]);
        return {};
    }
    if (kind == Stdio::Null) {
        auto null_device = open_null_device();
        if (!null_device) {
            return std::unexpected(null_device.error());
        }
        plan.childs[target] = std::move(*null_device);
        return {};
    }
    auto pipe = make_pipe(child_reads);
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    plan.childs[target] = std::move(pipe->childs);
    parent_end = std::move(pipe->ours);
    return {};
}

std::expected<StdioPlan, base::IoError> plan_stdio(const LaunchSpec& launch) {
    StdioPlan plan;
    if (auto r = plan_stream(plan, 0, launch.input, true, plan.input); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, 1, launch.output, false, plan.output); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = plan_stream(plan, 2, launch.error, false, plan.error); !r) {
        return std::unexpected(r.error());
    }
    return plan;
}

// ---- Starting ---------------------------------------------------------------------------------

// A job whose processes all end when its last handle closes: if this process dies, by a crash or
// a kill, its children do not run on past their limits with nobody to end them.
std::expected<OwnedHandle, base::IoError> make_job() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.is_open()) {
        return failed();
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        return failed();
    }
    return job;
}

// Only the handles listed here reach the child, whatever else of ours is inheritable (a pipe end
// another thread is handing to its own child at the same moment, say).
class HandleList {
  public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (initialized_) {
            ::DeleteProcThreadAttributeList(list());
        }
    }

    std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, base::IoError> attributes() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return failed();
        }
        initialized_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            return failed();
        }
        return list();
    }

  private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    bool initialized_ = false;
};

using SteadyClock = std::chrono::steady_clock;

DWORD wait_timeout(std::optional<SteadyClock::time_point> deadline) {
    if (!deadline) {
        return INFINITE;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// ---- Ending ------------------------------------------------------------------------------------

// How long an ended child's job may take to empty. A process ended from outside lets go of its
// files only once the system has finished it, and Git for Windows' git.exe is a launcher: the real
// git (mingw64\bin\git.exe) it started may still hold index.lock after the launcher has gone.
constexpr std::chrono::milliseconds kEndPatience{2000};

// Handles to the processes in `job` (at most enough to wait for at once, with one more), opened
// while they still run so that none can pass its id to another process meanwhile.
std::vector<OwnedHandle> job_members(HANDLE job) {
    constexpr DWORD kListed = MAXIMUM_WAIT_OBJECTS - 1;
    std::vector<char> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                              kListed * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    std::vector<OwnedHandle> members;
    // More processes than room in the list fails with ERROR_MORE_DATA and lists the first ones.
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                     static_cast<DWORD>(storage.size()), nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        return members;
    }
    const DWORD listed = std::min<DWORD>(list->NumberOfProcessIdsInList, kListed);
    for (DWORD i = 0; i < listed; ++i) {
        OwnedHandle member(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         static_cast<DWORD>(list->ProcessIdList[i])));
        BOOL in_job = FALSE;
        if (member.is_open() && ::IsProcessInJob(member.get(), job, &in_job) && in_job) {
            members.push_back(std::move(member));
        }
    }
    return members;
}

// Whether no process of the job is left; a job that cannot be asked counts as empty.
bool job_is_empty(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return !::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                        sizeof accounting, nullptr) ||
           accounting.ActiveProcesses == 0;
}

// Ends every process of the child's job and waits until none is left, for at most kEndPatience,
// so that whoever looks at the files they held next (the lock checks after a time-out) finds them
// let go. A child the system would not put in a job is ended alone.
void end_child_and_job(HANDLE process, HANDLE job) {
    const auto deadline = SteadyClock::now() + kEndPatience;
    if (job == nullptr) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, wait_timeout(deadline));
        return;
    }
    const DWORD child_id = ::GetProcessId(process);
    std::vector<OwnedHandle> members = job_members(job);
    ::TerminateJobObject(job, 1);
    for (;;) {
        // A wait for all may not name one process twice: the child is waited for by its own
        // handle.
        std::vector<HANDLE> waited = {process};
        for (const OwnedHandle& member : members) {
            if (::GetProcessId(member.get()) != child_id) {
                waited.push_back(member.get());
            }
        }
        const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(waited.size()),
                                                    waited.data(), TRUE, wait_timeout(deadline));
        if (job_is_empty(job) || SteadyClock::now() >= deadline) {
            return;
        }
        // Counted but not among those waited for: started while the first were listed, or more
        // than one wait takes.
        members = job_members(job);
        ::TerminateJobObject(job, 1);
        if (members.empty() || woke == WAIT_FAILED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// ---- Waiting ----------------------------------------------------------------------------------

// One of our pipe ends with its overlapped operation. At most one operation is in flight; the
// buffer and the OVERLAPPED stay put until it has completed or been cancelled.
struct Channel {
    OwnedHandle& pipe;
    std::string* sink = nullptr;  // where reads go; null for the input
    OwnedHandle event;
    OVERLAPPED overlapped{};
    bool pending = false;
    std::vector<char> buffer;

    explicit Channel(OwnedHandle& handle, std::string* to = nullptr) : pipe(handle), sink(to) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    bool open() const { return pipe.is_open(); }

    // Cancels what is in flight and waits for the cancellation before the pipe closes.
    void close() {
        if (pending) {
            ::CancelIoEx(pipe.get(), &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
            pending = false;
        }
        pipe.reset();
    }

    std::expected<void, base::IoError> prepare() {
        if (!event.is_open()) {
            event = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!event.is_open()) {
                return failed();
            }
        }
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        return {};
    }
};

bool pipe_ended(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

// Starts a read; a pipe whose writers are all gone is closed instead.
std::expected<void, base::IoError> start_read(Channel& channel) {
    if (auto prepared = channel.prepare(); !prepared) {
        return prepared;
    }
    channel.buffer.resize(kPipeBuffer);
    // Even when the read completes at once, its result is collected through the event below.
    if (!::ReadFile(channel.pipe.get(), channel.buffer.data(), kPipeBuffer, nullptr,
                    &channel.overlapped)) {
        const DWORD error = ::GetLastError();
        if (pipe_ended(error)) {
            channel.close();
            return {};
        }
        if (error != ERROR_IO_PENDING) {
            return std::unexpected(windows::win32_error(error));
        }
    }
    channel.pending = true;
    return {};
}

std::expected<void, base::IoError> finish_read(Channel& channel) {
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult(channel.pipe.get(), &channel.overlapped, &got, FALSE);
    channel.pending = false;
    if (!ok) {
        const DWORD error = ::GetLastError();
        if (pipe_ended(error)) {
            channel.close();
            return {};
        }
        return std::unexpected(windows::win32_error(error));
    }
    channel.sink->append(channel.buffer.data(), got);
    return {};
}

// Starts writing what is left of the input. The reader going away ends the input like its end:
// the child has made its choice, and the rest is dropped.
std::expected<void, base::IoError> start_write(Channel& channel, std::string_view input) {
    if (input.empty()) {
        channel.close();
        return {};
    }
    if (auto prepared = channel.prepare(); !prepared) {
        return prepared;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1u << 20));
    if (!::WriteFile(channel.pipe.get(), input.data(), chunk, nullptr, &channel.overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            channel.close();
            return {};
        }
    }
    channel.pending = true;
    return {};
}

void finish_write(Channel& channel, std::string_view& input) {
    DWORD written = 0;
    const BOOL ok = ::GetOverlappedResult(channel.pipe.get(), &channel.overlapped, &written, FALSE);
    channel.pending = false;
    if (!ok) {
        channel.close();
        return;
    }
    input.remove_prefix(written);
}

// One loop over the input, both outputs and the child's exit, as on Linux: a child that fills one
// pipe while we would be blocked on another cannot stall either side.
std::expected<void, base::IoError> exchange(Child::Native& native, std::string_view input,
                                            Finished& finished) {
    Channel in(native.input);
    Channel out(native.output, &finished.out);
    Channel err(native.error, &finished.err);
    bool child_gone = false;
    std::optional<SteadyClock::time_point> grace_deadline;
    const auto child_exited = [&] {
        // Nobody reads the input any more, and what descendants still write is read only for a
        // moment longer.
        child_gone = true;
        in.close();
        grace_deadline = SteadyClock::now() + kDescendantGrace;
    };
    for (;;) {
        if (in.open() && !in.pending) {
            if (auto started = start_write(in, input); !started) {
                return started;
            }
        }
        for (Channel* reader : {&out, &err}) {
            if (reader->open() && !reader->pending) {
                if (auto started = start_read(*reader); !started) {
                    return started;
                }
            }
        }
        if (!in.open() && !out.open() && !err.open()) {
            return {};
        }
        if (grace_deadline && SteadyClock::now() >= *grace_deadline) {
            return {};  // the channels cancel their reads and close as they go
        }
        std::array<HANDLE, 4> handles{};
        std::array<Channel*, 4> owners{};
        DWORD count = 0;
        for (Channel* channel : {&in, &out, &err}) {
            if (channel->pending) {
                owners[count] = channel;
                handles[count++] = channel->event.get();
            }
        }
        if (!child_gone) {
            owners[count] = nullptr;
            handles[count++] = native.process.get();
        }
        const DWORD woke =
            ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_timeout(grace_deadline));
        if (woke == WAIT_FAILED) {
            return failed();
        }
        if (woke == WAIT_TIMEOUT) {
            continue;
        }
        const DWORD index = woke - WAIT_OBJECT_0;
        if (index >= count) {
            continue;
        }
        Channel* channel = owners[index];
        if (channel == nullptr) {
            child_exited();
        } else if (channel == &in) {
            finish_write(in, input);
        } else if (auto read = finish_read(*channel); !read) {
            return read;
        }
        // A child that exited while its descendants keep writing is seen here too, not only
        // when the wait happens to pick its handle.
        if (!child_gone && ::WaitForSingleObject(native.process.get(), 0) == WAIT_OBJECT_0) {
            child_exited();
        }
    }
}

// A child that was never seen exiting is ended first, with all it started; one that exited leaves
// its descendants running, as on Linux (a daemon it started is not ours to end), so the job stops
// ending them on close.
void release_native(Child::Native& native) {
    if (native.process.is_open()) {
        if (!native.exited) {
            end_child_and_job(native.process.get(),
                              native.job.is_open() ? native.job.get() : nullptr);
            ::WaitForSingleObject(native.process.get(), INFINITE);
        } else if (native.job.is_open()) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            ::SetInformationJobObject(native.job.get(), JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
        }
    }
    native.input.reset();
    native.output.reset();
    native.error.reset();
    native.job.reset();
    native.process.reset();
}

}  // namespace

Child::Native::~Native() {
    release_native(*this);
}

Child::Child(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, base::IoError> start_process(const LaunchSpec& launch) {
    auto program = find_program(launch.program);
    if (!program) {
        return std::unexpected(program.error());
    }
    std::wstring environment;
    if (!launch.extra_env.empty() || !launch.removed_env.empty()) {
        environment = environment_block(launch.removed_env, launch.extra_env);
    }
    auto plan = plan_stdio(launch);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    auto job = make_job();
    if (!job) {
        return std::unexpected(job.error());
    }

    std::vector<HANDLE> inherited;
    for (const OwnedHandle& handle : plan->childs) {
        if (handle.is_open()) {
            inherited.push_back(handle.get());
        }
    }
    HandleList handle_list(inherited);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = plan->childs[0].get();
    startup.StartupInfo.hStdOutput = plan->childs[1].get();
    startup.StartupInfo.hStdError = plan->childs[2].get();
    if (!inherited.empty()) {
        auto attributes = handle_list.attributes();
        if (!attributes) {
            return std::unexpected(attributes.error());
        }
        startup.lpAttributeList = *attributes;
    }
    // Suspended until it is in its job, so nothing it starts can escape the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    for (bool searched_again = false;; searched_again = true) {
        // The program's name on the command line as found (git derives its own directories from
        // it); the long form only where the system needs it to find the file.
        std::wstring line = command_line(program->path, launch.args);
        const std::wstring application = windows::extended_path(program->path);
        if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                             inherited.empty() ? FALSE : TRUE, flags,
                             environment.empty() ? nullptr : environment.data(), nullptr,
                             &startup.StartupInfo, &started)) {
            break;
        }
        const DWORD error = ::GetLastError();
        // A program found by an earlier search may have been removed or moved since.
        if (!program->remembered || searched_again ||
            (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)) {
            return std::unexpected(windows::win32_error(error));
        }
        forget_program(search_key(launch.program));
        program = find_program(launch.program);
        if (!program) {
            return std::unexpected(program.error());
        }
    }
    OwnedHandle process(started.hProcess);
    OwnedHandle thread(started.hThread);
    // An outer job that does not let its processes start jobs of their own (Windows before 8, some
    // CI runners and sandboxes) refuses. The child then runs without one: a time-out ends it
    // alone, and what it started may outlive it; refusing to start would leave such a user with
    // no git at all.
    if (!::AssignProcessToJobObject(job->get(), process.get())) {
        job->reset();
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const base::IoError error = last_win32_error();
        end_child_and_job(process.get(), job->is_open() ? job->get() : nullptr);
        ::WaitForSingleObject(process.get(), INFINITE);
        return std::unexpected(error);
    }
    auto native = std::make_unique<Child::Native>();
    native->process = std::move(process);
    native->job = std::move(*job);
    native->pid = started.dwProcessId;
    native->input = std::move(plan->input);
    native->output = std::move(plan->output);
    native->error = std::move(plan->error);
    return Child(std::move(native));
}

std::expected<Finished, base::IoError> wait_for_exit(Child& child, std::string_view input) {
    Child::Native& native = child.native();
    Finished finished;
    if (auto exchanged = exchange(native, input, finished); !exchanged) {
        return std::unexpected(exchanged.error());
    }
    if (::WaitForSingleObject(native.process.get(), INFINITE) == WAIT_FAILED) {
        return failed();
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(native.process.get(), &code)) {
        return failed();
    }
    native.exited = true;
    finished.status = ExitStatus{static_cast<int>(code), false};
    return finished;
}

// The job holds the child and everything it started; its handle stays valid for as long as the
// owner holds the Child, and it never names another process. Returns once they are all gone (or
// kEndPatience has passed).
void end_process_tree(const Child& child) {
    const Child::Native& native = child.native();
    end_child_and_job(native.process.get(), native.job.is_open() ? native.job.get() : nullptr);
}

std::int64_t process_id(const Child& child) {
    return child.native().pid;
}

// "<pid>:<creation time in 100 ns steps since 1601>".
std::optional<std::string> running_process_identity(std::int64_t pid) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) {
        return std::nullopt;
    }
    OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                      static_cast<DWORD>(pid)));
    if (!process.is_open()) {
        return std::nullopt;
    }
    // A process that has ended lives on as an object while anyone holds a handle to it.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
        return std::nullopt;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return std::to_string(pid) + ":" + std::to_string(ticks);
}

std::string own_process_identity() {
    const auto pid = static_cast<std::int64_t>(::GetCurrentProcessId());
    return running_process_identity(pid).value_or(std::to_string(pid));
}

bool can_find_program(const std::string& program) {
    return find_program(program).has_value();
}

std::optional<std::string> children_reaper_identity() {
    return std::nullopt;
}

namespace detail {

// A child's job object ends what it started with this process; there is no reaper to leave out.
void use_reaper(bool) {}

}  // namespace detail

}  // namespace orv::platform
