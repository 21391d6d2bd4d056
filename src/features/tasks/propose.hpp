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

// A local proposal on this computer: the tool's text, or the failure.
std::expected<std::string, std::string> propose_local_task(const std::string& folder, const std::string& title,
                                                           const std::string& goal, const std::string& acceptance);
// `host` already normalised (none for this computer).
std::expected<std::string, std::string> propose_task(HostFileService& host_files,
                                                     const std::optional<std::string>& host, const std::string& folder,
                                                     bool shared, const std::string& title, const std::string& goal,
                                                     const std::string& acceptance);

}  // namespace ondrel
