// Checks a connection of the companion tool to an outside provider (forge,
// tracker, database) through its command line in the project folder.
#pragma once

#include <expected>
#include <string>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

bool provider_id_ok(const std::string& id);
// The tool's JSON object (it carries `connected`), or one error sentence.
std::expected<Json, std::string> provider_check(const std::string& folder, const std::string& id);

}  // namespace ondrel
