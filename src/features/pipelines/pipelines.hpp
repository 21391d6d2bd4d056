// One pass over a project's open pull or merge requests on its forge: the
// requests with their CI state, and in automatic mode the upkeep of
// accepted requests that conflict with their target and the merge of those
// green on their head. What a pass must remember (lasting refusals, upkeep
// outcomes, size holds already told) lives in memory for one head commit.
#pragma once

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/records.hpp"
#include "features/pipelines/mr_update.hpp"

namespace ondrel::pipelines {

// The memories are emptied when they reach this many keys.
inline constexpr size_t kMemoryMax = 1024;

// None when every automatic-merge gate passes, else the first failing one's
// sentence.
std::optional<std::string> merge_gate(const forges::Mr& request, bool automatic);

// The kind of failure that ended a pass, for a failure without a code of
// its own: the forge program's or ssh's words (and the forge layer's own
// "did not answer in time" and "has no login"). none when it is none of
// no_remote, unsupported, not_installed, needs_login and timed_out.
ErrorCode poll_failure_code(std::string_view reason);

// {"ok": false, "reason", "code"}: the code is the failure's own, else the
// one its words give (poll_failure_code); "forge" is the forge's kind when
// the sentence begins with its program's name (the page names the server).
Json poll_failure_answer(const Failure& why, std::optional<forges::ForgeKind> forge = std::nullopt);
Json upkeep_report_item(const forges::Mr& request, Json extra);

// The upkeep of a request on a host, through the host file service's
// "mr_update". Blocking.
UpdateOutcome host_update(const std::string& host, const std::string& cwd, const forges::Mr& request);

// The whole answer of `pipelines_poll`. Blocking.
Json poll_pipelines(const std::optional<std::string>& host, const std::string& cwd, bool automatic);

void clear_poll_memories_for_tests();

}  // namespace ondrel::pipelines
