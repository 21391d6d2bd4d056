#include "features/attach/attach_types.hpp"

namespace ondrel {

Json attach_part_json(const AttachPart& part) {
  Json out = Json::object();
  out["on"] = part.on;
  out["value"] = part.value;
  out["why"] = part.why;
  out["retry"] = part.retry;
  return out;
}

std::expected<Json, std::string> attach_plan_json(const AttachPlan& plan) {
  if (plan.mode == AttachMode::Unset) return std::unexpected("the enum variant Mode::Unset cannot be serialized");
  Json out = Json::object();
  out["agent"] = plan.agent;
  out["mode"] = plan.mode == AttachMode::Replace ? "replace" : "hybrid";
  out["mode_why"] = plan.mode_why;
  out["session_id"] = plan.session_id;
  out["mcp"] = attach_part_json(plan.mcp);
  out["hooks"] = attach_part_json(plan.hooks);
  out["governor"] = attach_part_json(plan.governor);
  out["proxy"] = attach_part_json(plan.proxy);
  out["calls"] = plan.calls ? attach_part_json(*plan.calls) : Json(nullptr);
  out["drift"] = plan.drift ? Json(*plan.drift) : Json(nullptr);
  return out;
}

std::optional<AttachMode> attach_mode_from_text(std::string_view text) {
  if (text == "hybrid") return AttachMode::Hybrid;
  if (text == "replace") return AttachMode::Replace;
  return std::nullopt;
}

}  // namespace ondrel
