// The Orchestrator's durable log, kept as orchestrator.json in the data
// folder. The core checks its outline, stores the text as given and hands
// the stored text back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kOrchestratorLogMax = 8 * 1024 * 1024;

// The document's outline (the top object, its members' content left empty),
// or the first failed check's sentence.
std::expected<Json, std::string> check_orchestrator_log(std::string_view text);

// The stored text when it exists, is not empty and passes the check; else
// the empty text. A file that fails the check is set aside as
// orchestrator.json.damaged.
std::string load_orchestrator_log(const std::filesystem::path& data_dir);

// Checks the text and writes it unchanged through orchestrator.json.tmp and
// a rename, file and folder flushed, so a restart neither loses nor repeats
// an effect. A refused or failed save leaves the stored log as it was.
std::expected<void, std::string> save_orchestrator_log(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace ondrel
