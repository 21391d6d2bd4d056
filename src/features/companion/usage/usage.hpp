// What the companion tool did for one agent conversation: its calls from
// the transcript, its own statistics of the sessions it ran there, and the
// hints about files read again and again and commands failing in a row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

std::vector<std::string> recent_known_ids(const std::vector<std::string>& known);
Json read_session_stats(const std::string& id);
Json cached_session_stats(const std::string& id);
// The fifteen keys of the usage answer.
Json session_usage_local(const std::string& cwd, const std::string& id, const std::string& key,
                         const std::vector<std::string>& known);
Json session_usage_start();
// The starting answer with the calls and hints of one transcript file (a
// session on a host, read from its local copy): no companion statistics.
Json session_usage_of_transcript(const std::string& path, const std::string& cwd);
bool claude_session_id_ok(const std::string& id);

void reset_session_stats_cache_for_tests();

}  // namespace ondrel
