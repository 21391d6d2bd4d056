// The companion tool's doctor checks turned into findings for the person:
// which checks need attention, and each such check's short name, detail and
// advice with its actions, every text collapsed to single spaces and
// refused (never shortened) past its length limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::hygiene {

struct AdviceAction {
  std::string label, changes;
  std::vector<std::string> commands;

  static constexpr std::string_view record_name = "AdviceAction";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("label", &AdviceAction::label), field("changes", &AdviceAction::changes),
                      field("commands", &AdviceAction::commands)};
  }
};

// `severity` is "error" or "warning".
struct Advice {
  std::string id, title, severity, detail;
  std::vector<AdviceAction> actions;

  static constexpr std::string_view record_name = "Advice";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("id", &Advice::id), field("title", &Advice::title), field("severity", &Advice::severity),
                      field("detail", &Advice::detail), field("actions", &Advice::actions)};
  }
};

struct Finding {
  std::string name, detail;
  std::optional<Advice> advice;

  static constexpr std::string_view record_name = "Finding";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("name", &Finding::name), field("detail", &Finding::detail),
                      field("advice", &Finding::advice, Omit::when_none)};
  }
};

// The value's text with every run of white space made one space and the
// ends trimmed; none when it is not a string, comes out empty or is longer
// than `limit` characters.
std::optional<std::string> clean_text(const Json& value, size_t limit);
// White space collapsed as above, without a limit; may be empty.
std::string collapse_space(std::string_view text);

// Whether the doctor's check asks for the person's attention.
bool needs_attention(const Json& check);

// One advice action, or none when malformed.
std::optional<AdviceAction> advice_action(const Json& element);

// The finding of a check; none without a string name.
std::optional<Finding> finding_from_check(const Json& check);

}  // namespace ondrel::hygiene
