#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <orv/base/io_error.hpp>
#include <orv/platform/lock.hpp>

// One watch per home: the watch holds a lock of the home's (owlery::Layout::watch_lock) for as
// long as it runs, and a record beside it says who it is and since when, for `orv status`. The
// operating system lets the lock go when the watch dies, and a record whose process is gone is
// no watch.
namespace orv::watch {

struct WatchRecord {
    std::int64_t pid = 0;
    std::string process;              // the process's identity (platform/identity.hpp)
    std::string since;                // RFC 3339, UTC
    std::vector<std::string> agents;  // those named; empty: every agent, new ones too
    bool operator==(const WatchRecord&) const = default;
};

std::string record_json(const WatchRecord& record);
std::optional<WatchRecord> record_from_json(std::string_view text);

// The watch of the home (as owlery::layout_location names it) while it runs; nothing when none
// does. Reads only: creates nothing.
std::optional<WatchRecord> running_watch();

// The home's watch, held: the lock and the record, which goes when this does.
class WatchClaim {
  public:
    WatchClaim(platform::FileLock lock, std::string record_path);
    WatchClaim(WatchClaim&&) noexcept;
    WatchClaim& operator=(WatchClaim&&) = delete;
    WatchClaim(const WatchClaim&) = delete;
    ~WatchClaim();

  private:
    platform::FileLock lock_;
    std::string record_path_;  // empty once moved from
};

// Why the home's watch could not be had.
struct ClaimRefused {
    std::optional<WatchRecord> holder;  // the watch that runs, when its record says
    std::string message() const;
};
using ClaimError = std::variant<ClaimRefused, base::IoError>;
std::string message(const ClaimError& error);

// Takes the home's watch for `agents` (empty: all), at once or not at all.
std::expected<WatchClaim, ClaimError> claim_watch(const std::vector<std::string>& agents);

}  // namespace orv::watch
