#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <orv/cli/report.hpp>
#include <orv/cli/words.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/watch/watch.hpp>

// What `orv watch` says of each thing it does, as a line for people and as a JSON line for
// scripts. Pure: the event, the clock and the settings come in as values.
namespace orv::cli {

// The lines an event makes (each ending in "\n"): a commit or a sync on standard output, a
// failure or a notice on standard error. `settings` as stored after a sync, for its words.
Report watch_event_text(const watch::WatchEvent& event, const owlery::SyncSettings& settings,
                        const Clock& clock);

// One JSON object for the event, on one line ("schema": 1, "event": "committed", ...).
nlohmann::ordered_json watch_event_json(const watch::WatchEvent& event, const Clock& clock);

}  // namespace orv::cli
