// One pass over a project's open pull or merge requests on its forge: the
// requests with their CI state, and in automatic mode the upkeep of
// accepted requests that conflict with their target and the merge of those
// green on their head. What a pass must remember (lasting refusals, upkeep
// outcomes, size holds already told) lives in memory for one head commit.
#pragma once

#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "features/forges/records.hpp"
#include "features/pipelines/mr_update.hpp"

namespace ondrel::pipelines {

// The memories are emptied when they reach this many keys.
inline constexpr size_t kMemoryMax = 1024;

// None when every automatic-merge gate passes, else the first failing one's
// sentence.
std::optional<std::string> merge_gate(const forges::Mr& request, bool automatic);

Json poll_failure_answer(std::string_view reason);
Json upkeep_report_item(const forges::Mr& request, Json extra);

// The upkeep of a request on a host, through the host file service's
// "mr_update". Blocking.
UpdateOutcome host_update(const std::string& host, const std::string& cwd, const forges::Mr& request);

// The whole answer of `pipelines_poll`. Blocking.
Json poll_pipelines(const std::optional<std::string>& host, const std::string& cwd, bool automatic);

void clear_poll_memories_for_tests();

}  // namespace ondrel::pipelines
