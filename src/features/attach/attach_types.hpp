// The attach plan of a Claude session: one note per aspect of how the
// session reaches the companion tool, kept per session and shown in the
// session's "Attached" panel.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// One aspect: active or not, a short value, a sentence, and whether a later
// attempt could change it.
struct AttachPart {
  bool on = false;
  std::string value;
  std::string why;
  bool retry = false;
  bool operator==(const AttachPart&) const = default;
};

enum class AttachMode { Unset, Hybrid, Replace };

struct AttachPlan {
  std::string agent = "claude";
  AttachMode mode = AttachMode::Unset;
  std::string mode_why;
  std::string session_id;
  AttachPart mcp, hooks, governor, proxy;
  std::optional<AttachPart> calls;
  std::optional<std::string> drift;
  bool operator==(const AttachPlan&) const = default;
};

Json attach_part_json(const AttachPart& part);
// Fails for a plan whose mode was never decided.
std::expected<Json, std::string> attach_plan_json(const AttachPlan& plan);

// "hybrid" and "replace"; none for anything else.
std::optional<AttachMode> attach_mode_from_text(std::string_view text);

}  // namespace ondrel
