#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The `orv` commands, once their arguments are parsed. Each returns the program's exit status.
namespace orv::cli {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;  // the message is on standard error
inline constexpr int kUsage = 2;
inline constexpr int kNotSynced = 3;  // committed, but the data has not left the machine
inline constexpr int kInterrupted = 130;

struct Options {
    bool quiet = false;    // -q: only what was asked for, and errors
    bool verbose = false;  // -v: every agent's details; git's own words with a failure
    bool json = false;     // --json: one JSON object on standard output
};

int run_agent_add(const std::string& id, const Options& options);
int run_agent_list(const Options& options);
int run_status(const std::string& agent, const Options& options);  // agent: empty for all
int run_sync_enable(const std::string& url, const Options& options);
int run_sync_disable(const Options& options);
int run_sync_now(const std::vector<std::string>& agents, const Options& options);  // empty: all
int run_commit(const std::string& agent, const std::vector<std::string>& paths,
               const std::string& message, const Options& options);
int run_log(const std::string& agent, const std::optional<std::string>& path, std::size_t max_count,
            const Options& options);
int run_restore(const std::string& agent, const std::string& path, const std::string& commit,
                bool force, const Options& options);
int run_path(const std::string& agent, const Options& options);
int run_repair(const Options& options);

}  // namespace orv::cli
