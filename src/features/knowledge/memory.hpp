// The Orchestrator's own memory: the companion tool's knowledge facts of her
// folder, read through the daemon's "knowledge.list" route, else the tool's
// command line (on a host, the tool there), with one cached answer for 30
// seconds; a read the gateway withholds is read again in parts, hand-off
// notes first. An entry is removed through the daemon's "knowledge.removed"
// route, else "ondrel knowledge remove".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::knowledge {

inline constexpr std::chrono::seconds kMemoryLife{30};

// One read: a limit, a category and a query (either may be none).
using MemoryReader = std::function<Json(uint32_t limit, const std::optional<std::string>& category,
                                        const std::optional<std::string>& query)>;

Json memory_error_answer(const std::string& reason, bool needs_update);
Json memory_empty_answer();
Json memory_withheld_answer(std::string_view message);
// The first "local-read/1" object of the output, read into an answer; the
// words of the output when there is none.
Json parse_memory_answer(std::string_view output, std::string_view errors);
// The key when it is 1 to 200 bytes once trimmed and has no control character.
std::optional<std::string> usable_entry_text(const std::optional<std::string>& text);
// The hand-off key as given, when it holds no control character and is 1 to
// 200 bytes once trimmed.
std::optional<std::string> usable_handoff_key(const std::optional<std::string>& key);
void collect_memory_facts(Json& list, const Json& answer, const std::optional<std::string>& key);
Json reread_withheld_memory(const Json& answer, const MemoryReader& reader, const std::optional<std::string>& handoff);

// The companion's command line for one read of the memory in `folder` on
// this computer: the folder as project root, and the category and the query
// when given, each value quoted for the shell.
std::string memory_list_line(const std::string& folder, uint32_t limit, const std::optional<std::string>& category,
                             const std::optional<std::string>& query);
// The same read on a host, where the tool runs in the folder: no project
// root, and a query only after a category.
std::vector<std::string> host_memory_list_args(uint32_t limit, const std::optional<std::string>& category,
                                               const std::optional<std::string>& query);
Json read_memory_cli(const std::string& folder, uint32_t limit, const std::optional<std::string>& category,
                     const std::optional<std::string>& query);
Json read_memory_on_host(HostFileService& host_files, const std::string& host, const std::string& folder,
                         uint32_t limit, const std::optional<std::string>& category,
                         const std::optional<std::string>& query);
Json read_orchestrator_memory(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& folder, bool force, const std::optional<std::string>& handoff);

// "Removed <category>/<key>." or "<category>/<key> was not there." (or the
// tool's own words), else the reason it failed.
std::expected<std::string, std::string> remove_knowledge_entry_body(const std::string& folder,
                                                                    const std::string& category,
                                                                    const std::string& key);

void clear_memory_cache();

}  // namespace ondrel::knowledge
