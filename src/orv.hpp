#pragma once

// The library's public interface in one include: <orv/orv.hpp>.

#include "version.hpp"

#include "base/fatal.hpp"
#include "base/io_error.hpp"
#include "common/git/clock.hpp"
#include "common/git/runner.hpp"
#include "common/git/stamp.hpp"
#include "common/ops/agents.hpp"
#include "common/ops/commit.hpp"
#include "common/ops/content.hpp"
#include "common/ops/control.hpp"
#include "common/ops/history.hpp"
#include "common/ops/removal.hpp"
#include "common/ops/repair.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/settings.hpp"
#include "common/sync/bookkeeping.hpp"
#include "common/sync/reason_text.hpp"
#include "common/sync/sync.hpp"
#include "common/tracked/errors.hpp"
#include "common/tracked/payload.hpp"
#include "common/tracked/worktree.hpp"
#include "common/types/agent_info.hpp"
