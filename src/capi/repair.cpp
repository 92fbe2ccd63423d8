/*
 * Runs the repair of a home and lays out its findings in one block for C. ops::repair_home does
 * the work; the rest converts: flags to 0 or 1, enumerations through c_enum, lists to an array
 * with its count beside it. A home that is still broken afterwards counts as a successful call and
 * is told by still_broken, while an error from repair_home yields no report.
 */
#include <orv/capi/block.hpp>
#include <orv/capi/boundary.hpp>
#include <orv/capi/enums.hpp>
#include <orv/ops/repair.hpp>
#include <orv/platform/fs.hpp>
#include <orv/sync/redact.hpp>

// Bringing a home in order: orv_repair.

using namespace orv;

extern "C" {

orv_code orv_repair(orv_home* home, orv_repair_report** report, orv_error** error) {
    return capi::with_home(home, error, [&]() -> capi::Outcome<> {
        // Comes before repair_home because that call changes the home: a caller with no place for
        // the report gets the error and nothing has been mended.
        if (report == nullptr) {
            return capi::missing("place for the report");
        }
        auto repaired = ops::repair_home();
        if (!repaired) {
            return capi::fail(repaired.error());
        }
        capi::Result<orv_repair_report> made;
        capi::Arena& arena = made.arena();
        made->repository = arena.text(platform::path_to_utf8_lossy(repaired->repository));
        made->bootstrapped = repaired->bootstrapped ? 1 : 0;
        made->migrated = repaired->migrated;
        made->migration_error = arena.text(repaired->migration_error);
        orv_agent_repair* agents = arena.array<orv_agent_repair>(repaired->agents.size());
        for (std::size_t i = 0; i < repaired->agents.size(); ++i) {
            const ops::AgentRepair& agent = repaired->agents[i];
            agents[i].id = arena.text(agent.id);
            agents[i].worktree = capi::c_enum(agent.worktree);
            agents[i].cleared_stale_lock = agent.cleared_stale_lock ? 1 : 0;
            // Without an error the field stays as arena.array made it, so a reader sees NULL only
            // if the entries start out zeroed.
            if (agent.error) {
                agents[i].error = arena.text(sync::without_passwords(*agent.error));
            }
        }
        made->agents = agents;
        made->agent_count = repaired->agents.size();
        orv_repair_check* checks = arena.array<orv_repair_check>(repaired->checks.size());
        for (std::size_t i = 0; i < repaired->checks.size(); ++i) {
            const ops::RepairCheck& check = repaired->checks[i];
            checks[i].what = arena.text(check.what);
            checks[i].outcome = capi::c_enum(check.outcome);
            checks[i].detail = arena.text(sync::without_passwords(check.detail));
            // An empty next step means there is none; storing it would risk giving the caller ""
            // where orv.h promises NULL.
            if (!check.next_step.empty()) {
                checks[i].next_step = arena.text(check.next_step);
            }
        }
        made->checks = checks;
        made->check_count = repaired->checks.size();
        made->still_broken = repaired->still_broken() ? 1 : 0;
        *report = made.release();
        return {};
    });
}

void orv_repair_report_free(orv_repair_report* report) {
    capi::delete_block(report);
}

}  // extern "C"
