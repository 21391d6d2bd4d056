// The Orchestrator endpoint's start-up: the log of the calls it refused.
#pragma once

#include <filesystem>

#include "features/queen/refusal_log.hpp"

namespace ondrel::queen {

// Opens the refusal log in the data folder; each refusal is also added to
// the logbook in logbook_dir through append.
void start(const std::filesystem::path& data, const std::filesystem::path& logbook_dir, LogbookAppend append);

}  // namespace ondrel::queen
