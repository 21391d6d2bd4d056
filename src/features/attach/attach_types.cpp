#include "features/attach/attach_types.hpp"

namespace ondrel {

Json attach_part_json(const AttachPart& part) { return write_record(part); }

std::expected<ShownPlan, std::string> shown_plan(const AttachPlan& plan) {
  if (plan.mode == AttachMode::Unset) return std::unexpected("the enum variant Mode::Unset cannot be serialized");
  return ShownPlan{plan.agent,    plan.mode == AttachMode::Replace ? DecidedMode::replace : DecidedMode::hybrid,
                   plan.mode_why, plan.session_id,
                   plan.mcp,      plan.hooks,
                   plan.governor, plan.proxy,
                   plan.calls,    plan.drift};
}

std::expected<Json, std::string> attach_plan_json(const AttachPlan& plan) {
  return write_record(TRY(shown_plan(plan)));
}

std::optional<AttachMode> attach_mode_from_text(std::string_view text) {
  if (text == "hybrid") return AttachMode::Hybrid;
  if (text == "replace") return AttachMode::Replace;
  return std::nullopt;
}

}  // namespace ondrel
