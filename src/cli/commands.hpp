#pragma once

#include <string>
#include <vector>

// The `orv` subcommands, once their arguments are parsed. Each returns the program's exit code:
// 0 success, 1 a failed operation (its message already on standard error).
namespace orv::cli {

int run_status(const std::string& agent, bool json);  // agent: empty for every agent
int run_sync_enable(const std::string& url);
int run_sync_disable();
int run_sync_now(const std::vector<std::string>& agents);  // empty: every agent
int run_commit(const std::string& agent, const std::vector<std::string>& paths,
               const std::string& message);
int run_repair();

}  // namespace orv::cli
