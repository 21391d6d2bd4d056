// Bringing a linked project's local tasks into its vault through the
// companion tool, with a short report of what went and what stayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

// A task the tool left local, with its reason as the tool gave it (null
// when it gave none).
struct BringSkipped {
  uint64_t number = 0;
  Json why;
  static constexpr std::string_view record_name = "BringSkipped";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("number", &BringSkipped::number), field("why", &BringSkipped::why)};
  }
};

// What the tool reported: the local numbers that went, those that stayed,
// and its one-line message; `error` is set when the tasks did not go.
struct BringReport {
  bool ok = true;
  std::vector<uint64_t> brought;
  std::vector<BringSkipped> skipped;
  std::optional<std::string> message;
  std::optional<std::string> error;
  static constexpr std::string_view record_name = "BringReport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = BringReport;
    return std::tuple{field("ok", &R::ok), field("brought", &R::brought), field("skipped", &R::skipped),
                      field("message", &R::message), field("error", &R::error)};
  }
};

// A bring that did not run or whose answer could not be read. `code` comes
// only with a tool that refused with a code of its own (the text it gave,
// empty too) or is too old; `tasks` (an empty list) comes with a sentence
// read from the tool's error output.
struct BringFailed {
  Always<false> ok;
  std::optional<std::string> code;
  std::string error;
  std::optional<std::vector<Json>> tasks;
  static constexpr std::string_view record_name = "BringFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = BringFailed;
    return std::tuple{field("ok", &R::ok), field("code", &R::code, Omit::when_none), field("error", &R::error),
                      field("tasks", &R::tasks, Omit::when_none)};
  }
};

using BringAnswer = std::variant<BringReport, BringFailed>;

// The report read from the tool's standard output, or none when it cannot be read.
std::optional<BringAnswer> read_bring_answer(std::string_view stdout_text);
// `host` already normalised (none for this computer). A folder that is not
// there, or a host that is not reached, answers the folder check's sentence.
BringAnswer bring_local_tasks_to_vault(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder, const std::string& vault);

}  // namespace ondrel
