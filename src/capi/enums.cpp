/*
 * Translates the library's C++ enumerations into those of orv.h, and those into words. The c_enum
 * overloads serve the code that fills in results; the *_word functions serve a C caller who wants
 * a text. Each word table is indexed by the enumerator's number, so its order has to follow the
 * numbering in orv.h. The texts have static storage, so the caller frees nothing.
 */
#include <orv/capi/enums.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace orv::capi {

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when the C++ side gains one. The other overloads are built the same way.
orv_sync_outcome c_enum(ops::SyncAfterCommit sync) {
    switch (sync) {
        case ops::SyncAfterCommit::Off:
            return ORV_SYNC_OFF;
        case ops::SyncAfterCommit::Pushed:
            return ORV_SYNC_PUSHED;
        case ops::SyncAfterCommit::Failed:
            return ORV_SYNC_FAILED;
        case ops::SyncAfterCommit::BackingOff:
            return ORV_SYNC_BACKING_OFF;
        case ops::SyncAfterCommit::Stopped:
            return ORV_SYNC_STOPPED;
        case ops::SyncAfterCommit::Queued:
            return ORV_SYNC_QUEUED;
        case ops::SyncAfterCommit::SetAside:
            return ORV_SYNC_SET_ASIDE;
    }
    return ORV_SYNC_FAILED;  // not reached; a value nobody named never counts as synced
}

orv_sync_state c_enum(owlery::SyncState state) {
    switch (state) {
        case owlery::SyncState::Unset:
            return ORV_SYNC_STATE_UNSET;
        case owlery::SyncState::Enabled:
            return ORV_SYNC_STATE_ENABLED;
        case owlery::SyncState::Declined:
            return ORV_SYNC_STATE_DECLINED;
        case owlery::SyncState::RemindLater:
            return ORV_SYNC_STATE_REMIND_LATER;
        case owlery::SyncState::Failing:
            return ORV_SYNC_STATE_FAILING;
    }
    // A state with no case above reads as unset, so a caller is not told that sync is enabled.
    return ORV_SYNC_STATE_UNSET;
}

orv_worktree_repair c_enum(ops::WorktreeRepair repair) {
    switch (repair) {
        case ops::WorktreeRepair::Present:
            return ORV_WORKTREE_PRESENT;
        case ops::WorktreeRepair::Added:
            return ORV_WORKTREE_ADDED;
        case ops::WorktreeRepair::Salvaged:
            return ORV_WORKTREE_SALVAGED;
        case ops::WorktreeRepair::Failed:
            return ORV_WORKTREE_FAILED;
    }
    return ORV_WORKTREE_FAILED;
}

orv_check_outcome c_enum(ops::CheckOutcome outcome) {
    switch (outcome) {
        case ops::CheckOutcome::Fine:
            return ORV_CHECK_FINE;
        case ops::CheckOutcome::Fixed:
            return ORV_CHECK_FIXED;
        case ops::CheckOutcome::StillWrong:
            return ORV_CHECK_STILL_WRONG;
    }
    return ORV_CHECK_STILL_WRONG;
}

}  // namespace orv::capi

namespace {

// A C enumeration's value as an index into its words; "" for one this version does not know
// (a caller's cast of any int).
template <std::size_t N>
const char* word(const std::array<const char*, N>& words, int value) {
    return value >= 0 && static_cast<std::size_t>(value) < N
               ? words[static_cast<std::size_t>(value)]
               : "";
}

}  // namespace

extern "C" {

const char* orv_sync_outcome_word(orv_sync_outcome outcome) {
    // The words of the command line's `commit --json` and of the README.
    static constexpr std::array<const char*, 7> words = {
        "off", "pushed", "failed", "backing-off", "stopped", "queued", "set-aside"};
    // ORV_SYNC_SET_ASIDE is 6 and picks the seventh word; 7 or -1 gives "". A value added to orv.h
    // needs both a larger array and its word in the matching place: a larger size alone leaves a
    // null pointer there.
    return word(words, outcome);
}

const char* orv_sync_state_word(orv_sync_state state) {
    // The settings' own words, each made once from the one table that reads and writes them.
    static const std::array<std::string, 5> words = {
        std::string(orv::owlery::sync_state_text(orv::owlery::SyncState::Unset)),
        std::string(orv::owlery::sync_state_text(orv::owlery::SyncState::Enabled)),
        std::string(orv::owlery::sync_state_text(orv::owlery::SyncState::Declined)),
        std::string(orv::owlery::sync_state_text(orv::owlery::SyncState::RemindLater)),
        std::string(orv::owlery::sync_state_text(orv::owlery::SyncState::Failing)),
    };
    // The strings are function statics, built on the first call, so the pointer from c_str()
    // outlives the return. word() takes only arrays of const char*, hence the same range check
    // again here.
    return state >= 0 && static_cast<std::size_t>(state) < words.size()
               ? words[static_cast<std::size_t>(state)].c_str()
               : "";
}

const char* orv_worktree_repair_word(orv_worktree_repair repair) {
    static constexpr std::array<const char*, 4> words = {"present", "added", "salvaged", "failed"};
    return word(words, repair);
}

const char* orv_check_outcome_word(orv_check_outcome outcome) {
    static constexpr std::array<const char*, 3> words = {"fine", "fixed", "still-wrong"};
    return word(words, outcome);
}

}  // extern "C"
