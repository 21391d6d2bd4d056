// A task's priority and labels: the input checked and normalised, the
// companion tool's command chosen by the task's kind, and the change
// counted as made only when the acknowledged task carries it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class HostFileService;

// "normal" or "high" (trimmed, ASCII lower-cased), or the refusal text.
std::expected<std::string, std::string> normalize_priority(const std::string& priority);
// The labels trimmed, lower-cased, blanks and repeats dropped; or the refusal text.
std::expected<std::vector<std::string>, std::string> normalize_labels(const std::vector<std::string>& labels);
std::vector<std::string> priority_cli_args(bool local, uint64_t number, const std::string& priority,
                                           const std::optional<std::vector<std::string>>& labels);

Json task_priority_set(HostFileService& host_files, const std::string& folder, const std::optional<std::string>& host,
                       bool local, uint64_t number, const std::string& priority,
                       const std::optional<std::vector<std::string>>& labels);

}  // namespace ondrel
