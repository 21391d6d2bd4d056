// The attach plan of a Claude session: one note per aspect of how the
// session reaches the companion tool, kept per session and shown in the
// session's "Attached" panel.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// One aspect: active or not, a short value, a sentence, and whether a later
// attempt could change it.
struct AttachPart {
  bool on = false;
  std::string value;
  std::string why;
  bool retry = false;
  bool operator==(const AttachPart&) const = default;

  static constexpr std::string_view record_name = "AttachPart";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using P = AttachPart;
    return std::tuple{required("on", &P::on), required("value", &P::value), required("why", &P::why),
                      required("retry", &P::retry)};
  }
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

// A plan as the "Attached" panel reads it, once its mode is decided.
enum class DecidedMode { hybrid, replace };
template <>
struct CaseTexts<DecidedMode> {
  static constexpr std::array<std::string_view, 2> texts{"hybrid", "replace"};
};

struct ShownPlan {
  std::string agent;
  DecidedMode mode = DecidedMode::hybrid;
  std::string mode_why;
  std::string session_id;
  AttachPart mcp, hooks, governor, proxy;
  std::optional<AttachPart> calls;
  std::optional<std::string> drift;

  static constexpr std::string_view record_name = "ShownPlan";
  static constexpr std::size_t array_min = 10;
  static constexpr auto fields() {
    using P = ShownPlan;
    return std::tuple{required("agent", &P::agent),       required("mode", &P::mode),
                      required("mode_why", &P::mode_why), required("session_id", &P::session_id),
                      required("mcp", &P::mcp),           required("hooks", &P::hooks),
                      required("governor", &P::governor), required("proxy", &P::proxy),
                      required("calls", &P::calls),       required("drift", &P::drift)};
  }
};

Json attach_part_json(const AttachPart& part);
// Fails for a plan whose mode was never decided.
std::expected<ShownPlan, std::string> shown_plan(const AttachPlan& plan);
// The same as JSON.
std::expected<Json, std::string> attach_plan_json(const AttachPlan& plan);

// "hybrid" and "replace"; none for anything else.
std::optional<AttachMode> attach_mode_from_text(std::string_view text);

}  // namespace ondrel
