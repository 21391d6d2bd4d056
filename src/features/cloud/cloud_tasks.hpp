// A project's shared tasks as the companion tool reports them: the list and
// one task, here (the daemon's "tasks.list" and "tasks.task" routes first,
// then one shell line that prints the JSON answer, or a marker and the
// human-readable output of an older tool) or on a host (the tool run there
// by the host file service). Reads go through the shared-task read cache;
// the answers are the tasks answer and the show answer the views read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class HostFileService;

// The command bodies (the host already checked). The list's kept answers
// are aged on `now` (empty: the real clock).
Json cloud_tasks_body(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                      bool force, const SteadyNow& now = {});
Json cloud_task_show_body(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                          uint64_t number);

// The companion's arguments of a task list read: the shared list, or the
// plain local list.
std::vector<std::string> tasks_list_args(bool cloud);

// The tasks answer of a companion answer with the "local-read/1" contract
// (listed, not linked or refused); none for any other text.
std::optional<Json> read_cloud_tasks_answer(std::string_view text);
// The tasks answer read from the tool's human-readable list.
Json human_tasks_answer(bool success, std::string_view human, std::string_view errors);
// One line "#12 open running (local) mine role=lead: Title" of that list.
std::optional<Json> read_task_line(std::string_view line);

// The show answer of a contract answer: {ok, contract, task, stale?}.
Json cloud_task_answer(const Json& answer);
// The small task record read from "ondrel cloud tasks show <n>".
Json parse_cloud_task_text(uint64_t number, std::string_view text);
// The first line worth showing of the error output, then the output,
// skipping blank lines and the marker line.
std::optional<std::string> first_line_without_marker(std::string_view errors, std::string_view output);

}  // namespace ondrel
