// The attach plans of this run's sessions, by session id, in memory only: a
// launch stores the plan it made (replacing an earlier one), the interface's
// "Attached" panel and the token accounting read copies.
#pragma once

#include <optional>
#include <string_view>

#include "features/attach/attach_types.hpp"

namespace ondrel {

void store_attach_plan(std::string_view session_id, AttachPlan plan);
std::optional<AttachPlan> attach_plan_of(std::string_view session_id);
// The stored plan's proxy note.
std::optional<AttachPart> attached_session_lookup(std::string_view session_id);

}  // namespace ondrel
