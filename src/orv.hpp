#pragma once

// The library's public interface in one include: <orv/orv.hpp>.

#include <orv/version.hpp>

#include <orv/base/fatal.hpp>
#include <orv/base/io_error.hpp>
#include <orv/git/clock.hpp>
#include <orv/git/limits.hpp>
#include <orv/git/runner.hpp>
#include <orv/git/stamp.hpp>
#include <orv/ops/agents.hpp>
#include <orv/ops/commit.hpp>
#include <orv/ops/content.hpp>
#include <orv/ops/control.hpp>
#include <orv/ops/history.hpp>
#include <orv/ops/removal.hpp>
#include <orv/ops/repair.hpp>
#include <orv/owlery/home.hpp>
#include <orv/owlery/layout.hpp>
#include <orv/owlery/settings.hpp>
#include <orv/sync/bookkeeping.hpp>
#include <orv/sync/reason_text.hpp>
#include <orv/sync/sync.hpp>
#include <orv/tracked/agent_id.hpp>
#include <orv/tracked/errors.hpp>
#include <orv/tracked/payload.hpp>
#include <orv/tracked/worktree.hpp>
#include <orv/types/agent_info.hpp>
