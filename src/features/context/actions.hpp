// The context card's actions: a control on one file of a project (pin, keep
// out, view, priority, outdated mark, reset, and lifting a pin or a
// keep-out), and the companion tool's checkpoints (snapshot, changes since
// one, restore with a snapshot taken first).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/companion/client/local_read.hpp"
#include "records/record.hpp"

namespace ondrel::context {

// The target relative to the project folder: an absolute target must lie
// inside the folder; none for an empty target, one with a control
// character or one with a ".." part.
std::optional<std::string> relative_target(std::string_view folder, std::string_view target);
// A priority from 0 to 1 written with two decimals ("0.90").
std::optional<std::string> priority_text(std::string_view value);
// The first 7 bytes of a ref, or the whole ref when it is shorter or the
// cut would split a character.
std::string short_ref(std::string_view ref);

// What an action answers: the tool's first line (a diff's whole text, or
// nothing), or the removal's document as the tool gave it.
struct ActionText {
  ReadVia via = ReadVia::service;
  std::string text;

  static constexpr std::string_view record_name = "ActionText";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &ActionText::via), field("text", &ActionText::text)};
  }
};
struct ActionDoc {
  ReadVia via = ReadVia::service;
  Json doc;

  static constexpr std::string_view record_name = "ActionDoc";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("via", &ActionDoc::via), field("doc", &ActionDoc::doc)}; }
};
using ActionAnswer = std::variant<ActionText, ActionDoc>;

// The answer, or one sentence.
std::expected<ActionAnswer, std::string> context_control(const std::string& folder, const std::string& action,
                                                         const std::string& target,
                                                         const std::optional<std::string>& value);
std::expected<ActionAnswer, std::string> context_checkpoint(const std::string& folder, const std::string& action,
                                                            const std::optional<std::string>& git_ref,
                                                            const std::optional<std::string>& message);

}  // namespace ondrel::context
