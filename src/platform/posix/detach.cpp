/*
 * Starts another instance of the running program in the background. own_program finds the
 * executable, and start_detached passes it the arguments, points its standard streams away from
 * the terminal and gives it its own session. The process id is returned at once, without waiting
 * for the new process.
 */
#include <orv/platform/detach.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <system_error>

namespace orv::platform {

std::expected<std::filesystem::path, base::IoError> own_program() {
    std::error_code ec;
    // The kernel keeps this link to the running executable, so neither argv[0] nor PATH matters.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(base::io_error_from(ec));
    }
    return program;
}

std::expected<std::int64_t, base::IoError> start_detached(const std::vector<std::string>& args,
                                                          const std::filesystem::path& output) {
    auto program = own_program();
    if (!program) {
        return std::unexpected(program.error());
    }
    std::vector<std::string> words = {program->string()};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers are taken only once `words` is complete, since growing it could move the
    // strings.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order added: standard output is opened first, so standard error
    // becomes a copy of it and both append to `output`.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A session of its own (no terminal, no hang-up when this one's ends), every signal at its
    // default and none blocked, whatever this process had.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so `failed` goes
    // straight into the error code.
    const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        return std::unexpected(
            base::io_error_from(std::error_code(failed, std::generic_category())));
    }
    return static_cast<std::int64_t>(pid);
}

}  // namespace orv::platform
