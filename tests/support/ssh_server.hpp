#pragma once

// OpenSSH's sshd on 127.0.0.1, serving git to the user the tests run as: started as a child on a
// free port with its own host key and authorised keys in a directory of the test's, stopped with
// everything it started when the value goes away. Nothing of the machine's ssh configuration is
// read, on either side.

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/platform/process.hpp>
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/server_process.hpp"

namespace orv::testing {

inline constexpr std::string_view kSshd = "/usr/sbin/sshd";
// sshd's privilege separation directory; the Debian package makes it only when its service runs.
inline constexpr std::string_view kSshdRunDir = "/run/sshd";

// Whether `program` can be found on the search path (or, with a '/', at that path).
inline bool program_exists(std::string_view program) {
    platform::LaunchSpec probe;
    probe.program = "sh";
    probe.args = {"-c", "command -v \"$0\" >/dev/null", std::string(program)};
    const auto ran = platform::run_to_end(probe);
    return ran && ran->status.success();
}

// Single quotes for a POSIX shell: git runs GIT_SSH_COMMAND and core.sshCommand through one.
inline std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class SshServer {
  public:
    // Why an sshd cannot be run here, or nothing when it can.
    static std::optional<std::string> missing_reason() {
        for (const std::string_view program :
             {kSshd, std::string_view("ssh"), std::string_view("ssh-keygen")}) {
            if (!program_exists(program)) {
                return std::string(program) + " is missing (Debian: openssh-server)";
            }
        }
        std::error_code ec;
        fs::create_directories(kSshdRunDir, ec);
        if (!fs::is_directory(kSshdRunDir, ec)) {
            return std::string(kSshdRunDir) + " cannot be made (it takes root)";
        }
        return std::nullopt;
    }

    explicit SshServer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::optional<std::uint16_t> port = free_port();
        if (!port || !make_key("host_key", "") || !make_key("id", "") ||
            !make_key("unknown_id", "") || !make_key("locked_id", "a passphrase") ||
            !make_key("hosted_id", "") || !make_key("other_host_key", "")) {
            return;
        }
        port_ = *port;
        write_text(dir_ / "authorized_keys",
                   read_text(dir_ / "id.pub") + read_text(dir_ / "locked_id.pub") +
                       // The answer a hosting service gives over ssh for a repository it does
                       // not have, whatever was asked.
                       "command=\"echo 'ERROR: Repository not found.' >&2; exit 1\",no-pty " +
                       read_text(dir_ / "hosted_id.pub"));
        write_text(dir_ / "known_hosts", host_entry("host_key.pub"));
        write_text(dir_ / "other_known_hosts", host_entry("other_host_key.pub"));
        write_text(dir_ / "no_known_hosts", "");
        write_text(dir_ / "sshd_config",
                   "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" + "HostKey " +
                       path("host_key") + "\n" + "AuthorizedKeysFile " + path("authorized_keys") +
                       "\n" +
                       "PidFile none\n"
                       "StrictModes no\n"
                       "AllowUsers " +
                       user() + "\n" +
                       // The tests run as root in CI; a key is the only way in.
                       "PermitRootLogin prohibit-password\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "UsePAM no\n"
                       "PrintMotd no\n"
                       "LogLevel VERBOSE\n");
        platform::LaunchSpec launch;
        launch.program = std::string(kSshd);  // sshd re-executes itself: it needs its full path
        launch.args = {"-D", "-E", path("sshd.log"), "-f", path("sshd_config")};
        launch.output = platform::Stdio::Null;
        launch.error = platform::Stdio::Null;
        server_.emplace(launch);
    }

    bool ready() const {
        return server_ && server_->started() &&
               accepts_connections_within(port_, std::chrono::seconds(5));
    }
    pid_t pid() const { return server_ ? server_->pid() : pid_t{-1}; }
    std::string log() const { return read_text(dir_ / "sshd.log"); }

    static std::string user() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry != nullptr ? entry->pw_name : "root";
    }
    std::string url(const fs::path& repo) const {
        return "ssh://" + user() + "@127.0.0.1:" + std::to_string(port_) + repo.string();
    }

    // Keys: authorised; not authorised; authorised but locked with a passphrase; authorised for
    // the hosting-service answer only.
    fs::path identity() const { return dir_ / "id"; }
    fs::path unknown_identity() const { return dir_ / "unknown_id"; }
    fs::path locked_identity() const { return dir_ / "locked_id"; }
    fs::path hosted_identity() const { return dir_ / "hosted_id"; }
    // Known-hosts files: this server's key; another key for this server's name; nothing.
    fs::path known_hosts() const { return dir_ / "known_hosts"; }
    fs::path other_known_hosts() const { return dir_ / "other_known_hosts"; }
    fs::path no_known_hosts() const { return dir_ / "no_known_hosts"; }

    // An ssh command line (for GIT_SSH_COMMAND or core.sshCommand) that reads no ssh
    // configuration, offers only `identity` and trusts only `known_hosts`. It leaves every choice
    // about prompting to ssh's defaults and the environment.
    static std::string client_command(std::string_view ssh, const fs::path& identity,
                                      const fs::path& known_hosts) {
        return std::string(ssh) + " -F none -i " + shell_quoted(identity.string()) +
               " -o IdentitiesOnly=yes -o IdentityAgent=none -o UserKnownHostsFile=" +
               shell_quoted(known_hosts.string()) +
               " -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no";
    }

  private:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    bool make_key(std::string_view name, std::string_view passphrase) const {
        platform::LaunchSpec keygen;
        keygen.program = "ssh-keygen";
        keygen.args = {"-q", "-t",      "ed25519", "-C", "orv-test", "-N", std::string(passphrase),
                       "-f", path(name)};
        const auto made = platform::run_to_end(keygen);
        return made && made->status.success();
    }

    std::string host_entry(std::string_view public_key) const {
        return "[127.0.0.1]:" + std::to_string(port_) + " " + read_text(dir_ / public_key);
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
    std::optional<ServerProcess> server_;
};

}  // namespace orv::testing
