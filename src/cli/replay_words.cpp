#include <orv/cli/replay_words.hpp>

#include <algorithm>
#include <vector>

#include <orv/owlery/home.hpp>

namespace orv::cli {

namespace {

using nlohmann::ordered_json;

// The files named in a sentence; more are counted.
constexpr std::size_t kNamedFiles = 3;

std::string short_id(const std::string& id) {
    return id.substr(0, 7);
}

std::string commits_words(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " commit" : " commits");
}

// "notes.md", "notes.md and plan.md", "a.md, b.md, c.md and 2 more files".
std::string files_words(const std::vector<std::string>& paths) {
    std::string text;
    const std::size_t named = std::min(paths.size(), kNamedFiles);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) {
            text += (i + 1 == named && paths.size() == named) ? " and " : ", ";
        }
        text += paths[i];
    }
    if (paths.size() > named) {
        const std::size_t more = paths.size() - named;
        text += " and " + std::to_string(more) + (more == 1 ? " more file" : " more files");
    }
    return text;
}

// `orv ...` with a path as a person would type it: quoted where it holds a blank.
std::string typed(const std::string& path) {
    return path.find_first_of(" \t'\"") == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

bool needs_a_look(const sync::ReplayDecision& decision) {
    return !decision.replayed() || decision.set_remote_text_aside();
}

std::string replay_sentence(const std::string& agent, const sync::ReplayDecision& decision) {
    const std::string remote = short_id(decision.remote_commit);
    if (!decision.replayed()) {
        return agent + ": the remote's commits (up to " + remote + ") and " + agent +
               "'s cannot be put together: " + files_words(decision.unsettled) +
               (decision.unsettled.size() == 1 ? " is" : " are") +
               " changed on one side and deleted on the other, which no side of a hunk settles; "
               "the branch and the worktree are as they were, and every sync stops here until a "
               "person merges origin/" +
               owlery::agent_branch(agent) + " by hand in the worktree (`orv path " + agent +
               "`), then runs `orv sync now " + agent + "`.";
    }
    std::string sentence =
        agent + ": brought in " + commits_words(decision.brought_in_count) + " from the remote";
    if (!decision.set_remote_text_aside()) {
        return sentence + "; the worktree holds them now (`orv log " + agent + "` lists them).";
    }
    if (!decision.agent_won.empty()) {
        const std::string& first = decision.agent_won.front();
        sentence += "; where both changed the same lines of " + files_words(decision.agent_won) +
                    ", " + agent + "'s were kept, and the remote's are in " + remote +
                    " (`orv restore " + agent + " " +
                    (decision.agent_won.size() == 1 ? typed(first) : std::string("PATH")) +
                    " --at " + remote + "` takes the remote's version)";
    }
    if (!decision.kept_uncommitted.empty()) {
        const std::string& first = decision.kept_uncommitted.front();
        sentence += "; " + agent + "'s uncommitted " + files_words(decision.kept_uncommitted) +
                    " stayed as " +
                    (decision.kept_uncommitted.size() == 1 ? "it was" : "they were") +
                    " while the branch took the remote's version (`orv commit " + agent + " " +
                    (decision.kept_uncommitted.size() == 1 ? typed(first) : std::string("PATH")) +
                    " -m MSG` keeps " + agent + "'s)";
    }
    return sentence + ".";
}

ordered_json replay_json(const std::optional<sync::ReplayDecision>& decision) {
    if (!decision) {
        return nullptr;
    }
    return {{"time", decision->time},
            {"replayed", decision->replayed()},
            {"remote_commit", decision->remote_commit},
            {"head", decision->head},
            {"brought_in_count", decision->brought_in_count},
            {"brought_in", decision->brought_in},
            {"agent_won", decision->agent_won},
            {"kept_uncommitted", decision->kept_uncommitted},
            {"unsettled", decision->unsettled}};
}

}  // namespace orv::cli
