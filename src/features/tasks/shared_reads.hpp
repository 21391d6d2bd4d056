// Reads of a project's shared tasks through the companion tool: the list
// and one task, here or on a host. Both go through the shared-task read
// cache; a list that cannot be read while an earlier one is known answers
// that earlier list marked stale, with why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// The project's shared-task list (a TaskList); `force` fetches again.
Json shared_task_list(const std::optional<std::string>& host, const std::string& folder, bool force);
// {ok, task, stale} or {ok: false, code, error}.
Json shared_task_show(const std::optional<std::string>& host, const std::string& folder, uint64_t number);
// The stale form of a list read earlier, after `failed` could not be read.
Json stale_list(const Json& earlier, const Json& failed);

}  // namespace ondrel
