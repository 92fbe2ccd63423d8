#include <orv/capi/arguments.hpp>

#include <orv/ops/agents.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/tracked/worktree.hpp>

namespace orv::capi {
namespace {

std::string agent_list_words(const std::vector<ops::KnownAgent>& agents) {
    std::string words;
    for (const ops::KnownAgent& known : agents) {
        if (ops::is_agent(known)) {
            words += (words.empty() ? "" : ", ") + known.id;
        }
    }
    return words;
}

}  // namespace

Outcome<std::string_view> text_argument(const char* text, std::string_view what) {
    if (text == nullptr) {
        return missing(what);
    }
    return std::string_view(text);
}

Outcome<std::vector<std::string>> paths_argument(const char* const* paths, std::size_t count) {
    if (paths == nullptr && count > 0) {
        return missing("paths");
    }
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (paths[i] == nullptr) {
            return missing("path (paths[" + std::to_string(i) + "])");
        }
        texts.emplace_back(paths[i]);
    }
    return texts;
}

Outcome<> require_known_agent(std::string_view id) {
    if (auto refused = tracked::id_refusal(id)) {
        return fail(tracked::TrackedError(*refused));
    }
    const std::string wanted(id);
    const auto unknown = [&wanted](const std::string& others) {
        return fail(ORV_ERR_UNKNOWN_AGENT,
                    "no agent " + wanted +
                        (others.empty() ? " (the home has no agents yet; ensuring one makes it)"
                                        : " (agents: " + others + ")"));
    };
    if (!platform::exists_following_links(owlery::home_location())) {
        return unknown({});
    }
    // An agent as the command line and the MCP server know one: usually one look at the file
    // system; an agent whose directory is gone but whose branch is left is still one (the call
    // brings its worktree back).
    if (ops::has_agent(id)) {
        return {};
    }
    return unknown(agent_list_words(ops::known_agents()));
}

}  // namespace orv::capi
