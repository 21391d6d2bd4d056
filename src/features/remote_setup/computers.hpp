// The team's cloud computers through the companion tool's local service:
// the list with the changes the service accepts, and create, start and stop
// with the service's billing terms for a paid action.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json_read.hpp"

namespace ondrel {

bool is_local_read_contract(const Json& answer);
// One CloudComputer record, or none for an entry that does not read.
std::optional<Json> read_cloud_computer(const Json& entry);
// The records of the entries in order, at most 64.
Json collect_cloud_computers(const Json& entries);
// A POST route of kind "cloud.computer.ack" with exactly this path.
bool offers_computer_write(const Json& capabilities, std::string_view path);
Json computers_not_offered();
// The computers answer for the service's read answer text (none: no answer).
Json computers_answer(const Json& capabilities, const std::optional<std::string>& text);
Json list_cloud_computers();

struct ComputerWriteArgs {
  std::string action;
  std::optional<std::string> id, name, role;
  std::string request_id;
  bool yes = false;
};
struct ComputerWriteRequest {
  std::string path_template;
  std::optional<std::string> id;
  Json body;
};
bool valid_computer_name(std::string_view name);
std::variant<ComputerWriteRequest, std::string> computer_write_request(const ComputerWriteArgs& args);
Json read_billing_terms(const Json& source);
Json read_computer_ack(std::string_view text);
Json write_cloud_computer(const ComputerWriteArgs& args);

}  // namespace ondrel
