/*
 * Runs a password-protected git server for tests that need a real HTTP remote. missing_reason()
 * tells a test whether it can run here; the constructor then writes the user list and
 * lighttpd.conf before launching, because lighttpd reads its configuration at start. Repositories
 * belong under repos(), where the backend finds them through GIT_PROJECT_ROOT, and url() gives
 * their address. Construction reports no failure: without a port or git's helper directory no
 * child is launched, so ready() must be true before url() is of use.
 */
#pragma once

// Smart HTTP on 127.0.0.1: lighttpd running `git http-backend` as a CGI program behind basic
// authentication, started as a child on a free port from a configuration in a directory of the
// test's, stopped with everything it started when the value goes away.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <orv/base/utf8.hpp>
#include <orv/platform/process.hpp>
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/server_process.hpp"
#include "support/ssh_server.hpp"

namespace orv::testing {

inline constexpr std::string_view kLighttpd = "/usr/sbin/lighttpd";

// Where git keeps its helper programs, git-http-backend among them.
inline std::optional<fs::path> git_exec_path() {
    platform::LaunchSpec ask;
    ask.program = "git";
    ask.args = {"--exec-path"};
    const auto ran = platform::run_to_end(ask);
    if (!ran || !ran->status.success()) {
        return std::nullopt;
    }
    // git ends the path with a newline, which would otherwise stay in the middle of the path once
    // a program name is appended.
    return fs::path(std::string(base::trim(ran->out)));
}

class HttpServer {
  public:
    // url() carries neither name nor password, so a test has to hand them to git itself.
    static constexpr std::string_view kUser = "agent";
    static constexpr std::string_view kPassword = "right horse battery";

    // Why the server cannot be run here, or nothing when it can.
    static std::optional<std::string> missing_reason() {
        if (!program_exists(kLighttpd)) {
            return std::string(kLighttpd) + " is missing (Debian: lighttpd)";
        }
        const std::optional<fs::path> exec_path = git_exec_path();
        std::error_code ec;
        if (!exec_path || !fs::exists(*exec_path / "git-http-backend", ec)) {
            return std::string("git-http-backend is missing");
        }
        return std::nullopt;
    }

    explicit HttpServer(const fs::path& dir) : dir_(dir) {
        // Made before the early return below, so repos() exists even when no server is started.
        fs::create_directories(repos());
        fs::create_directories(dir_ / "www");
        const std::optional<std::uint16_t> port = free_port();
        const std::optional<fs::path> exec_path = git_exec_path();
        if (!port || !exec_path) {
            return;
        }
        port_ = *port;
        write_text(dir_ / "users", std::string(kUser) + ":" + std::string(kPassword) + "\n");
        // The alias turns /git/demo/info/refs into <exec path>/git-http-backend/demo/info/refs;
        // lighttpd runs the part that is a file and passes the rest on as PATH_INFO, which the
        // backend looks up below GIT_PROJECT_ROOT. The authentication rule covers the same /git/
        // prefix.
        write_text(dir_ / "lighttpd.conf",
                   "server.bind = \"127.0.0.1\"\n"
                   "server.port = " +
                       std::to_string(port_) + "\n" + "server.document-root = \"" + path("www") +
                       "\"\n" + "server.errorlog = \"" + path("error.log") + "\"\n" +
                       "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_auth\", "
                       "\"mod_authn_file\", \"mod_cgi\")\n"
                       "alias.url = (\"/git/\" => \"" +
                       (*exec_path / "git-http-backend").string() + "/\")\n" +
                       "cgi.assign = (\"\" => \"\")\n"
                       "setenv.set-environment = (\"GIT_PROJECT_ROOT\" => \"" +
                       repos().string() + "\", \"GIT_HTTP_EXPORT_ALL\" => \"\")\n" +
                       "auth.backend = \"plain\"\n"
                       "auth.backend.plain.userfile = \"" +
                       path("users") + "\"\n" +
                       "auth.require = (\"/git/\" => (\"method\" => \"basic\", \"realm\" => "
                       "\"git\", \"require\" => \"valid-user\"))\n");
        platform::LaunchSpec launch;
        launch.program = std::string(kLighttpd);
        // -D keeps lighttpd in the foreground, so that the child held in server_ is the server
        // itself; as a daemon it would fork and leave the process started here.
        launch.args = {"-D", "-f", path("lighttpd.conf")};
        launch.output = platform::Stdio::Null;
        launch.error = platform::Stdio::Null;
        server_.emplace(launch);
    }

    bool ready() const {
        // Checking started() first spares a failed launch the five seconds of polling.
        return server_ && server_->started() &&
               accepts_connections_within(port_, std::chrono::seconds(5));
    }
    pid_t pid() const { return server_ ? server_->pid() : pid_t{-1}; }
    std::string log() const { return read_text(dir_ / "error.log"); }
    std::uint16_t port() const { return port_; }

    // The directory the served repositories live in: <repos>/<name> is served as url(name).
    fs::path repos() const { return dir_ / "repos"; }
    std::string url(std::string_view name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/git/" + std::string(name);
    }

  private:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::uint16_t port_ = 0;
    std::optional<ServerProcess> server_;
};

}  // namespace orv::testing
