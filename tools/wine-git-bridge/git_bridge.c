/*
 * git.exe for Windows programs under Wine: runs the build machine's /usr/bin/git.
 *
 * A Windows program under Wine cannot start /usr/bin/git itself (it gets no process handle and
 * none of its pipes). This Winelib program is a Windows process to its caller and a Unix process
 * to git: it starts git with Unix pipes and copies them to and from its own Windows standard
 * handles, so the caller sees an ordinary git.exe.
 *
 * What it translates, so that git sees Unix paths and the caller sees Windows ones:
 * - An argument, or an environment value, that is a drive path (Z:\tmp\x, Z:/tmp/x, \\?\C:\x) is
 *   handed to git as the Unix path of that drive's directory plus the rest, with "/" separators.
 *   So is the value of a "--name=value" argument.
 * - In git's output, an absolute Unix path that starts a word (at a line start, or after a
 *   blank, a quote, "=" or "(") gets the drive prefix of the drive that holds it, the way Git for
 *   Windows prints paths: /tmp/x becomes Z:/tmp/x.
 * - The environment is the caller's Windows environment (so variables set for this one child
 *   reach git), except PATH, which is the Unix one; HOME, when unset, is USERPROFILE's directory,
 *   as Git for Windows does; GIT_CEILING_DIRECTORIES gets every drive's directory but "/", so git
 *   never looks above a drive for a repository.
 *
 * Lifetime: git runs in a session of its own (no terminal to prompt on). The bridge exits when git
 * exits, with git's exit code (128 + the signal number when a signal ended it), and git is killed
 * when the bridge dies first (TerminateProcess, a job object), so a caller's time-out kill works.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <shellapi.h> /* needs windows.h first */

static const char git_program[] = "/usr/bin/git";
static const char default_unix_path[] = "/usr/local/bin:/usr/bin:/bin";

/* Our own complaints go where git's would: to the caller's standard error handle (the Unix
 * standard error of a Wine process is whatever Wine itself was started with). */
static void complain(const char* what, const char* why) {
    char message[512];
    int size = snprintf(message, sizeof message, "git bridge: %s: %s\n", what, why);
    if (size < 0 || (size_t)size >= sizeof message) {
        size = (int)sizeof message - 1;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, (DWORD)size, &written, NULL);
}

static void die(const char* what) {
    complain(what, strerror(errno));
    exit(127);
}

static void* checked_malloc(size_t size) {
    void* memory = malloc(size ? size : 1);
    if (!memory) {
        die("out of memory");
    }
    return memory;
}

static char* utf8_from_wide(const WCHAR* wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
    char* text = checked_malloc((size_t)size);
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, size, NULL, NULL);
    return text;
}

/* printf into a new string. */
static char* format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
static char* format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    char* text = NULL;
    int size = vasprintf(&text, pattern, arguments);
    va_end(arguments);
    if (size < 0) {
        die("out of memory");
    }
    return text;
}

/* ---- Drives: which Unix directory each drive letter stands for ---- */

/* A drive's Unix directory without its trailing slash ("" for a drive on "/"). A drive can appear
 * twice: with its links resolved (.../drive_c), the form git is given, and as Wine names it
 * (.../dosdevices/c:), because git prints either form. */
struct DriveRoot {
    char letter;
    int resolved;
    char* unix_dir;
    size_t size;
};

static struct DriveRoot drive_roots[2 * 26];
static size_t drive_root_count;

static void add_drive_root(char letter, int resolved, const char* unix_dir) {
    size_t size = strlen(unix_dir);
    while (size > 0 && unix_dir[size - 1] == '/') {
        size--;
    }
    for (size_t i = 0; i < drive_root_count; i++) {
        if (drive_roots[i].size == size && memcmp(drive_roots[i].unix_dir, unix_dir, size) == 0) {
            return;
        }
    }
    struct DriveRoot* root = &drive_roots[drive_root_count++];
    root->letter = letter;
    root->resolved = resolved;
    root->unix_dir = format("%.*s", (int)size, unix_dir);
    root->size = size;
}

static void load_drive_roots(void) {
    DWORD drives = GetLogicalDrives();
    for (int index = 0; index < 26; index++) {
        if (!(drives & (1u << index))) {
            continue;
        }
        WCHAR root_name[] = {(WCHAR)('A' + index), ':', '\\', 0};
        char* unix_dir = wine_get_unix_file_name(root_name);
        if (!unix_dir) {
            continue;
        }
        char resolved[PATH_MAX];
        add_drive_root((char)('A' + index), 1, realpath(unix_dir, resolved) ? resolved : unix_dir);
        add_drive_root((char)('A' + index), 0, unix_dir);
        HeapFree(GetProcessHeap(), 0, unix_dir);
    }
}

static const struct DriveRoot* resolved_root_of(char letter) {
    for (size_t i = 0; i < drive_root_count; i++) {
        if (drive_roots[i].letter == letter && drive_roots[i].resolved) {
            return &drive_roots[i];
        }
    }
    return NULL;
}

/* ---- Windows paths in, Unix paths out ---- */

static int is_separator(char c) {
    return c == '\\' || c == '/';
}

/* The drive path in `text` without a \\?\ prefix, or NULL when `text` is no drive path. */
static const char* drive_path_start(const char* text) {
    if (strncmp(text, "\\\\?\\", 4) == 0) {
        text += 4;
    }
    int letter = text[0] >= 'a' && text[0] <= 'z' ? text[0] - 'a' + 'A' : text[0];
    if (letter >= 'A' && letter <= 'Z' && text[1] == ':' && is_separator(text[2])) {
        return text;
    }
    return NULL;
}

/* A drive path as the Unix path git needs; any other text unchanged (a copy). */
static char* to_unix_path(const char* text) {
    const char* path = drive_path_start(text);
    char letter = path ? (char)(path[0] & ~0x20) : 0;
    const struct DriveRoot* root = path ? resolved_root_of(letter) : NULL;
    if (!root) {
        return format("%s", text);
    }
    char* unix_path = format("%s%s", root->unix_dir, path + 2);
    for (char* c = unix_path + root->size; *c; c++) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    return unix_path;
}

/* An argument for git: a drive path, or "--name=" followed by one, becomes a Unix path. */
static char* to_unix_argument(const char* argument) {
    const char* equals = strchr(argument, '=');
    if (strncmp(argument, "--", 2) != 0 || !equals || !drive_path_start(equals + 1)) {
        return to_unix_path(argument);
    }
    char* value = to_unix_path(equals + 1);
    char* joined = format("%.*s%s", (int)(equals + 1 - argument), argument, value);
    free(value);
    return joined;
}

/* ---- The environment git gets ---- */

static int name_is(const char* entry, const char* name) {
    size_t size = strlen(name);
    return strncasecmp(entry, name, size) == 0 && entry[size] == '=';
}

static char** build_git_environment(void) {
    WCHAR* block = GetEnvironmentStringsW();
    size_t count = 0;
    for (WCHAR* entry = block; *entry; entry += lstrlenW(entry) + 1) {
        count++;
    }
    char** environment = checked_malloc((count + 4) * sizeof(char*));
    size_t used = 0;
    const char* home = NULL;
    const char* user_profile = NULL;
    const char* ceilings = NULL;
    for (WCHAR* entry = block; *entry; entry += lstrlenW(entry) + 1) {
        char* text = utf8_from_wide(entry);
        char* equals = strchr(text, '=');
        /* "=C:=C:\dir" entries are the per-drive current directories of cmd.exe. */
        if (text[0] == '=' || !equals || name_is(text, "PATH")) {
            free(text);
            continue;
        }
        char* value = to_unix_path(equals + 1);
        char* converted = format("%.*s%s", (int)(equals + 1 - text), text, value);
        free(text);
        free(value);
        const char* converted_value = strchr(converted, '=') + 1;
        if (name_is(converted, "GIT_CEILING_DIRECTORIES")) {
            ceilings = converted_value; /* joined with the drives' below */
            continue;
        }
        if (name_is(converted, "HOME")) {
            home = converted_value;
        }
        if (name_is(converted, "USERPROFILE")) {
            user_profile = converted_value;
        }
        environment[used++] = converted;
    }
    FreeEnvironmentStringsW(block);

    /* The Windows PATH names Windows directories; git looks for its helpers, ssh and the shell on
     * the Unix one, which is this process's own Unix environment. */
    const char* unix_path = getenv("PATH");
    environment[used++] =
        format("PATH=%s", unix_path && unix_path[0] == '/' ? unix_path : default_unix_path);
    if (!home && user_profile) {
        environment[used++] = format("HOME=%s", user_profile);
    }
    /* To a Windows program a drive is a disk of its own, but the Wine prefix that holds C: may lie
     * inside a git work tree (this checkout's build/ directory). Git run in a directory on C: that
     * is no repository must not find that work tree's repository above the drive. */
    char* all_ceilings = format("%s", ceilings ? ceilings : "");
    for (size_t i = 0; i < drive_root_count; i++) {
        if (drive_roots[i].resolved && drive_roots[i].size > 0) {
            char* longer =
                format("%s%s%s", all_ceilings, all_ceilings[0] ? ":" : "", drive_roots[i].unix_dir);
            free(all_ceilings);
            all_ceilings = longer;
        }
    }
    environment[used++] = format("GIT_CEILING_DIRECTORIES=%s", all_ceilings);
    free(all_ceilings);
    environment[used] = NULL;
    return environment;
}

/* ---- Starting git ---- */

struct GitChild {
    pid_t pid;
    int input;  /* write end of git's standard input */
    int output; /* read ends of git's standard output and error */
    int error;
};

static void make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        die("pipe");
    }
}

/* Runs in the forked child: only async-signal-safe calls until execve. */
static void exec_git(int input, int output, int error, pid_t bridge_pid, char** argv,
                     char** environment) {
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0) {
        _exit(127);
    }
    /* Wine keeps its own descriptors open (the server connection among them); git must not
     * hold them. */
    syscall(SYS_close_range, 3u, ~0u, 0u);
    /* Wine ignores SIGPIPE and blocks some signals; an ignored or blocked signal survives exec,
     * and git expects the defaults. */
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        sigaction(signal_number, &default_action, NULL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    /* No controlling terminal: git and ssh fail instead of prompting. */
    setsid();
    /* Killed with the bridge; the check closes the race with a bridge that died before prctl. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != bridge_pid) {
        _exit(127);
    }
    execve(git_program, argv, environment);
    static const char message[] = "git bridge: cannot run /usr/bin/git\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
}

static struct GitChild start_git(char** argv, char** environment) {
    /* A pipe made on descriptor 0, 1 or 2 would be overwritten when git's streams are put there. */
    int placeholder;
    while ((placeholder = open("/dev/null", O_RDWR)) >= 0 && placeholder < 3) {
    }
    if (placeholder >= 3) {
        close(placeholder);
    }
    int input[2], output[2], error[2];
    make_pipe(input);
    make_pipe(output);
    make_pipe(error);
    pid_t bridge_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        exec_git(input[0], output[1], error[1], bridge_pid, argv, environment);
    }
    close(input[0]);
    close(output[1]);
    close(error[1]);
    struct GitChild child = {pid, input[1], output[0], error[0]};
    return child;
}

/* ---- Copying the streams ---- */

/* Standard input: a thread copies the Windows handle into git's pipe until either side ends. */
struct InputCopy {
    HANDLE from;
    int to;
};

static DWORD WINAPI copy_input(void* argument) {
    struct InputCopy* copy = argument;
    char buffer[65536];
    DWORD size = 0;
    while (ReadFile(copy->from, buffer, sizeof buffer, &size, NULL) && size > 0) {
        for (DWORD done = 0; done < size;) {
            /* SIGPIPE is ignored in Wine processes: a git that stopped reading gives EPIPE. */
            ssize_t written = write(copy->to, buffer + done, size - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                close(copy->to);
                return 0;
            }
            done += (DWORD)written;
        }
    }
    close(copy->to);
    return 0;
}

/* Standard output and error: read in the main loop, whole lines rewritten and passed on. */
struct OutputCopy {
    int from;
    HANDLE to;
    char* pending; /* the start of a line whose end has not arrived yet */
    size_t pending_size;
};

static int starts_word(char previous) {
    return strchr(" \t\n\r'\"=(", previous) != NULL;
}

/* The drive that holds the absolute path at `text`, or NULL. A path on a drive whose directory is
 * "/" (Z:) counts only when its first component exists, so that a word such as "/x" in a commit
 * message is left alone. */
static const struct DriveRoot* drive_holding(const char* text, size_t size) {
    const struct DriveRoot* best = NULL;
    for (size_t i = 0; i < drive_root_count; i++) {
        const struct DriveRoot* root = &drive_roots[i];
        if (root->size < size && memcmp(text, root->unix_dir, root->size) == 0 &&
            text[root->size] == '/' && (!best || root->size > best->size)) {
            best = root;
        }
    }
    if (best && best->size == 0) {
        size_t component = 1;
        while (component < size && !strchr("/ \t\n\r'\"", text[component])) {
            component++;
        }
        char first[NAME_MAX + 2];
        struct stat status;
        if (component == 1 || component > sizeof first - 1) {
            return NULL;
        }
        memcpy(first, text, component);
        first[component] = '\0';
        if (stat(first, &status) != 0) {
            return NULL;
        }
    }
    return best;
}

static int write_all(HANDLE to, const char* data, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(to, data, (DWORD)size, &written, NULL)) {
            return 0;
        }
        data += written;
        size -= written;
    }
    return 1;
}

/* Writes `size` bytes that start a line, with each Unix path that starts a word rewritten. */
static int write_rewritten(HANDLE to, const char* text, size_t size) {
    size_t copied = 0;
    for (size_t i = 0; i < size; i++) {
        if (text[i] != '/' || (i > 0 && !starts_word(text[i - 1]))) {
            continue;
        }
        const struct DriveRoot* root = drive_holding(text + i, size - i);
        if (!root) {
            continue;
        }
        char drive[2] = {root->letter, ':'};
        if (!write_all(to, text + copied, i - copied) || !write_all(to, drive, sizeof drive)) {
            return 0;
        }
        copied = i + root->size;
    }
    return write_all(to, text + copied, size - copied);
}

/* Passes on every whole line of `pending`, or all of it when `everything`. */
static int flush_output(struct OutputCopy* copy, int everything) {
    size_t end = copy->pending_size;
    if (!everything) {
        while (end > 0 && copy->pending[end - 1] != '\n' && copy->pending[end - 1] != '\r') {
            end--;
        }
    }
    int ok = copy->to == INVALID_HANDLE_VALUE || copy->to == NULL ||
             write_rewritten(copy->to, copy->pending, end);
    memmove(copy->pending, copy->pending + end, copy->pending_size - end);
    copy->pending_size -= end;
    return ok;
}

enum { read_size = 65536, longest_held_line = 1 << 20 };

/* Reads once. Returns 0 when the stream has ended (or its reader is gone), 1 otherwise. */
static int copy_output_once(struct OutputCopy* copy) {
    copy->pending = realloc(copy->pending, copy->pending_size + read_size);
    if (!copy->pending) {
        die("out of memory");
    }
    ssize_t got = read(copy->from, copy->pending + copy->pending_size, read_size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return errno == EINTR;
    }
    if (got <= 0) {
        flush_output(copy, 1);
        return 0;
    }
    copy->pending_size += (size_t)got;
    if (!flush_output(copy, copy->pending_size > longest_held_line)) {
        return 0; /* nobody reads us any more: closing the pipe lets git see that too */
    }
    return 1;
}

/* Passes on what git wrote before it exited; its own children may still hold the pipes open, so
 * this reads only what is there now. */
static void copy_remaining_output(struct OutputCopy* copy) {
    fcntl(copy->from, F_SETFL, fcntl(copy->from, F_GETFL) | O_NONBLOCK);
    while (copy_output_once(copy)) {
    }
    flush_output(copy, 1);
}

/* Copies both outputs until git has exited; returns git's wait status. */
static int copy_outputs_until_exit(struct GitChild* child) {
    int process = (int)syscall(SYS_pidfd_open, child->pid, 0);
    if (process < 0) {
        die("pidfd_open");
    }
    struct OutputCopy copies[2] = {
        {child->output, GetStdHandle(STD_OUTPUT_HANDLE), NULL, 0},
        {child->error, GetStdHandle(STD_ERROR_HANDLE), NULL, 0},
    };
    int open_streams[2] = {1, 1};
    for (;;) {
        struct pollfd watched[3] = {
            {open_streams[0] ? copies[0].from : -1, POLLIN, 0},
            {open_streams[1] ? copies[1].from : -1, POLLIN, 0},
            {process, POLLIN, 0},
        };
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("poll");
        }
        if (watched[2].revents) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (watched[i].revents && !copy_output_once(&copies[i])) {
                close(copies[i].from);
                open_streams[i] = 0;
            }
        }
    }
    for (int i = 0; i < 2; i++) {
        if (open_streams[i]) {
            copy_remaining_output(&copies[i]);
        }
    }
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
    return status;
}

int main(void) {
    load_drive_roots();

    int argument_count = 0;
    WCHAR** arguments = CommandLineToArgvW(GetCommandLineW(), &argument_count);
    if (!arguments) {
        complain("CommandLineToArgvW", "cannot read the command line");
        return 127;
    }
    char** git_argv = checked_malloc(((size_t)argument_count + 2) * sizeof(char*));
    size_t used = 0;
    git_argv[used++] = format("git");
    for (int i = 1; i < argument_count; i++) {
        char* argument = utf8_from_wide(arguments[i]);
        git_argv[used++] = to_unix_argument(argument);
        free(argument);
    }
    git_argv[used] = NULL;

    struct GitChild child = start_git(git_argv, build_git_environment());

    struct InputCopy input = {GetStdHandle(STD_INPUT_HANDLE), child.input};
    if (input.from == NULL || input.from == INVALID_HANDLE_VALUE ||
        !CreateThread(NULL, 0, copy_input, &input, 0, NULL)) {
        close(child.input);
    }

    int status = copy_outputs_until_exit(&child);
    /* Returning ends the process, and with it the input thread if it still waits for input. */
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
