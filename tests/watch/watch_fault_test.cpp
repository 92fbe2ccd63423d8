// The watch against a smart-HTTP remote that fails as servers do (503s, stalls, a restart) while
// agents write, rename and delete files at random moments: once the writers stop and the faults
// end, every final file is in a commit on its branch and on the remote, with no call of anyone's,
// and no commit ever held a half-written file. A few seconds by default; ORV_WATCH_FAULT_SECONDS
// makes the run as long as asked (for figures, by hand).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <orv/git/clock.hpp>
#include <orv/ops/control.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/sync.hpp>
#include "common/sync_fixtures.hpp"
#include "support/fault_proxy.hpp"
#include "support/files.hpp"
#include "support/git_query.hpp"
#include "support/http_server.hpp"
#include "support/test_home.hpp"
#include "support/text.hpp"
#include "watch/watch_fixture.hpp"

namespace orv::watch::testing {
namespace {

using orv::testing::FaultProxy;
using orv::testing::git_out;
using orv::testing::HttpServer;
using orv::testing::ProxyMode;

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// A file's whole content: a body and, last, the body's checksum. A file cut short fails the check.
std::string with_checksum(const std::string& body) {
    std::ostringstream line;
    line << std::hex << fnv1a(body);
    return body + "fnv " + line.str() + "\n";
}
bool checksum_holds(const std::string& content) {
    const std::size_t last = content.rfind("fnv ");
    return last != std::string::npos && with_checksum(content.substr(0, last)) == content;
}

// Writes, rewrites (in two pieces, a pause between: a writer caught half-way), renames and
// deletes files under w/ of a worktree at random moments, keeping what each file should hold.
class RandomWriter {
  public:
    RandomWriter(fs::path worktree, std::uint32_t seed)
        : dir_(std::move(worktree) / "w"), random_(seed) {
        fs::create_directories(dir_ / "sub");
    }
    void run_until(std::chrono::steady_clock::time_point end) {
        while (std::chrono::steady_clock::now() < end) {
            step();
            pause(0, 400);
        }
    }
    const std::map<std::string, std::string>& files() const { return files_; }
    std::size_t steps() const { return steps_; }

  private:
    void step() {
        ++steps_;
        const std::string name = pick_name();
        const int roll = between(0, 9);
        if (roll < 6 || files_.empty()) {
            write(name);
        } else if (roll < 8) {
            const std::string from = files_.begin()->first;
            if (from != name && !files_.contains(name)) {
                fs::rename(dir_ / from, dir_ / name);
                files_[name] = files_[from];
                files_.erase(from);
            }
        } else {
            const std::string gone = files_.rbegin()->first;
            fs::remove(dir_ / gone);
            files_.erase(gone);
        }
    }
    void write(const std::string& name) {
        std::string body;
        const int lines = between(1, 200);
        for (int i = 0; i < lines; ++i) {
            body += name + " step " + std::to_string(steps_) + " line " + std::to_string(i) + "\n";
        }
        const std::string content = with_checksum(body);
        const std::size_t half = content.size() / 2;
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(half));
        out.flush();
        pause(0, 80);
        out.write(content.data() + half, static_cast<std::streamsize>(content.size() - half));
        out.close();
        files_[name] = content;
    }
    std::string pick_name() {
        const int n = between(0, 7);
        return (n < 4 ? "" : "sub/") + std::string("f") + std::to_string(n) + ".txt";
    }
    int between(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }
    void pause(int low, int high) {
        std::this_thread::sleep_for(std::chrono::milliseconds(between(low, high)));
    }

    fs::path dir_;
    std::mt19937 random_;
    std::map<std::string, std::string> files_;  // relative to w/
    std::size_t steps_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string failures_told(const Told& told) {
    std::string text;
    for (const WatchEvent& event : told.events()) {
        if (const auto* failed = std::get_if<CommitFailed>(&event)) {
            text += failed->agent + ": " + failed->message + "\n";
        }
    }
    return text;
}

std::chrono::seconds fault_run_length() {
    if (const char* asked = std::getenv("ORV_WATCH_FAULT_SECONDS")) {
        return std::chrono::seconds(std::max(1, std::atoi(asked)));
    }
    return std::chrono::seconds(4);
}

class WatchFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = HttpServer::missing_reason()) {
            GTEST_SKIP() << *missing;
        }
        server_.emplace(server_dir_.path());
        ASSERT_TRUE(server_->ready()) << "lighttpd did not come up:\n" << server_->log();
        proxy_.emplace(server_->port());
        ASSERT_TRUE(proxy_->ready());
        scenario::init_bare_remote(server_->repos() / "remote.git");
        const fs::path credentials = home_.root() / "credentials";
        orv::testing::write_text(credentials, "http://agent:right%20horse%20battery@127.0.0.1:" +
                                                  std::to_string(proxy_->port()) + "\n");
        orv::testing::write_text(
            home_.root() / "gitconfig",
            "[credential]\n\thelper = store --file=" + credentials.string() + "\n");
        ASSERT_TRUE(ops::enable_sync("http://127.0.0.1:" + std::to_string(proxy_->port()) +
                                     "/git/remote.git")
                        .has_value());
    }

    fs::path remote() const { return server_->repos() / "remote.git"; }

    orv::testing::TempDir server_dir_;
    orv::testing::TestHome home_;
    std::optional<HttpServer> server_;
    std::optional<FaultProxy> proxy_;  // after the server: stopped first
};

TEST_F(WatchFaultTest, EveryFinalFileReachesTheRemoteWhole) {
    const std::vector<std::string> agents = {"quill", "bob"};
    std::map<std::string, fs::path> worktrees;
    for (const std::string& agent : agents) {
        auto added = ops::add_agent(agent);
        ASSERT_TRUE(added.has_value());
        worktrees[agent] = added->worktree;
    }
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    WatchOptions options = quick_options();
    options.max_delay = std::chrono::minutes(10);  // only quiet files are committed here
    RunningWatch watch(options);
    ASSERT_TRUE(watch.told.wait_for([](const auto& events) { return !events.empty(); }));

    const auto end = std::chrono::steady_clock::now() + fault_run_length();
    std::atomic<bool> writing{true};
    // The faults, one after another at random; and the back-off's windows pass at once (each
    // retry time moved to now), standing in for the minutes they last.
    std::thread faults([&, random = std::mt19937(seed + 1)]() mutable {
        const std::vector<ProxyMode> modes = {ProxyMode::Pass, ProxyMode::Answer503,
                                              ProxyMode::Stall, ProxyMode::Down};
        while (writing) {
            proxy_->set(modes[std::uniform_int_distribution<std::size_t>(0, 3)(random)]);
            const auto until =
                std::chrono::steady_clock::now() +
                std::chrono::milliseconds(std::uniform_int_distribution(200, 800)(random));
            while (writing && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)owlery::update_stored_sync_settings([](owlery::SyncSettings& settings) {
                    if (settings.next_retry_after_ts &&
                        !sync::retry_is_due(*settings.next_retry_after_ts)) {
                        settings.next_retry_after_ts = git::now_rfc3339();
                    }
                });
            }
        }
        proxy_->set(ProxyMode::Pass);
    });
    std::vector<RandomWriter> writers;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        writers.emplace_back(worktrees[agents[i]], seed + 2 + static_cast<std::uint32_t>(i));
    }
    {
        std::vector<std::thread> threads;
        for (RandomWriter& writer : writers) {
            threads.emplace_back([&writer, end] { writer.run_until(end); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    writing = false;
    faults.join();
    // The last failure's window, too, passes at once.
    (void)owlery::update_stored_sync_settings([](owlery::SyncSettings& settings) {
        if (settings.next_retry_after_ts) {
            settings.next_retry_after_ts = git::now_rfc3339();
        }
    });

    for (std::size_t i = 0; i < agents.size(); ++i) {
        const std::string& agent = agents[i];
        const fs::path& worktree = worktrees[agent];
        SCOPED_TRACE(agent + ", " + std::to_string(writers[i].steps()) + " steps");
        const std::string branch = "a-" + agent;
        EXPECT_TRUE(eventually(
            [&] {
                // Asked quietly: the branch is not on the remote until its first push.
                const auto on_remote =
                    orv::testing::fixture_git(remote(), {"rev-parse", "--verify", "-q", branch});
                return orv::testing::fixture_git(worktree, {"status", "--porcelain"}).out.empty() &&
                       on_remote.status.success() &&
                       git_out(worktree, {"rev-parse", "HEAD"}) == base::trim(on_remote.out);
            },
            30s))
            << "left: " << git_out(worktree, {"status", "--porcelain"}) << "\nfailures told:\n"
            << failures_told(watch.told);

        // The branch's last commit holds exactly the files as the writer left them.
        std::set<std::string> committed;
        for (const std::string& line :
             lines_of(git_out(worktree, {"ls-tree", "-r", "--name-only", "HEAD", "--", "w"}))) {
            committed.insert(line);
        }
        std::set<std::string> expected;
        for (const auto& [name, content] : writers[i].files()) {
            expected.insert("w/" + name);
            EXPECT_EQ(git_out(worktree, {"show", "HEAD:w/" + name}) + "\n", content) << name;
        }
        EXPECT_EQ(committed, expected);

        // No commit of the branch ever held a file cut short.
        std::set<std::string> blobs;
        for (const std::string& commit : lines_of(git_out(worktree, {"rev-list", "HEAD"}))) {
            for (const std::string& entry :
                 lines_of(git_out(worktree, {"ls-tree", "-r", commit, "--", "w"}))) {
                // "<mode> blob <id>\t<path>"
                blobs.insert(entry.substr(entry.find("blob ") + 5, 40));
            }
        }
        for (const std::string& blob : blobs) {
            const std::string content =
                orv::testing::fixture_git(worktree, {"cat-file", "blob", blob}).out;
            EXPECT_TRUE(checksum_holds(content)) << "a half-written file was committed:\n"
                                                 << content;
        }
    }
    // The record says the last sync succeeded: the faults' failures are cleared.
    const owlery::SyncSettings settings = owlery::load_sync_settings();
    EXPECT_EQ(settings.consecutive_failures, 0u);
    EXPECT_FALSE(settings.next_retry_after_ts.has_value());
    EXPECT_GT(proxy_->faults(), 0u);
    std::cout << "fault run: " << writers[0].steps() + writers[1].steps() << " writes, "
              << proxy_->faults() << " connections met a fault, "
              << watch.told.commits_of("quill").size() + watch.told.commits_of("bob").size()
              << " commits\n";
}

}  // namespace
}  // namespace orv::watch::testing
