// Proposing a task: a local task of a project, or a shared task of a
// project linked to a vault, here or on a host. The title, goal and
// acceptance are made one line and checked before the tool runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

class HostFileService;

struct Proposal {
  std::string title, goal, acceptance;
};
// The cleaned proposal, or the validity message.
std::expected<Proposal, std::string> clean_proposal(const std::string& title, const std::string& goal,
                                                    const std::string& acceptance);
std::vector<std::string> propose_cli_args(bool shared, const Proposal& p);
// The shell line of a proposal on this computer, every value single-quoted.
std::string propose_shell_line(bool shared, const Proposal& p);

// The answer of a proposal: the tool's text as the person reads it, and what
// it says read once here so callers branch on fields: the created task's
// number (none when it was not created yet), whether it is open at once, and
// whether it waits on this computer until it reaches the team.
struct ProposeAnswer {
  std::string text;
  std::optional<uint64_t> number;
  bool open = false;
  bool queued = false;
  static constexpr std::string_view record_name = "ProposeAnswer";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = ProposeAnswer;
    return std::tuple{field("text", &R::text), field("number", &R::number), field("open", &R::open),
                      field("queued", &R::queued)};
  }
};
ProposeAnswer read_propose_output(std::string text);

// A local proposal on this computer: the tool's text, or the failure.
std::expected<std::string, std::string> propose_local_task(const std::string& folder, const std::string& title,
                                                           const std::string& goal, const std::string& acceptance);
// `host` already normalised (none for this computer).
std::expected<std::string, std::string> propose_task(HostFileService& host_files,
                                                     const std::optional<std::string>& host, const std::string& folder,
                                                     bool shared, const std::string& title, const std::string& goal,
                                                     const std::string& acceptance);

}  // namespace ondrel
