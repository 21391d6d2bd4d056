// Lists of a project's local tasks, here or on a host, the check that a
// project folder exists before the companion tool is asked about it, and
// what the installed tool and its daemon offer for tasks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/cloud/host_folder.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

using TaskHost = std::optional<std::string>;

// The TaskList of one list run's output: the plain list or, with `local`,
// the --local one.
Json read_list_output(std::string_view out, std::string_view err, bool on_host, bool local);
// The project's local tasks: with `linked` only the local-of-linked list,
// else the plain list first.
Json list_project_tasks(HostFileService& host_files, const TaskHost& host, const std::string& folder, bool linked);
// The plain list in a folder of this computer; records whether the tool
// knows local tasks.
Json list_local_tasks_on_host(HostFileService& host_files, const std::string& folder);

// ---- what the tool offers

// path:size:mtime of the located program; none when it is not found.
std::optional<std::string> ondrel_binary_stamp();
void record_local_tasks_support(bool known);
// 0 not known to the tool, 1 known, 2 not settled (unset or the program changed).
int local_tasks_support();
// The "via" texts of a verb in the capability document's command group.
std::optional<std::vector<std::string>> cli_verb_via(const Json& doc, std::string_view group, std::string_view verb);
// "cli" when the group offers "priority" through the command line.
std::optional<std::string> priority_via(const Json* doc, std::string_view group);
// The text for a reason word why priority cannot be set.
std::string priority_unsupported_text(std::string_view reason);
std::string link_state_reason(int state);

// What the tool offers for tasks: the verbs of shared and local tasks (no
// local ones when the tool does not know local tasks), and how priority is
// set for each, with the reason word when it cannot be.
struct TaskCaps {
  struct Priority {
    std::optional<std::string> cloud;
    std::optional<std::string> local;
    static constexpr std::string_view record_name = "TaskCapsPriority";
    static constexpr std::size_t array_min = 0;
    static constexpr auto fields() {
      return std::tuple{field("cloud", &Priority::cloud), field("local", &Priority::local)};
    }
  };
  Always<true> ok;
  std::vector<std::string> cloud;
  std::optional<std::vector<std::string>> local;
  std::string via = "cli";
  Priority priority;
  std::string priority_why;
  std::vector<std::string> priorities;

  static constexpr std::string_view record_name = "TaskCaps";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &TaskCaps::ok),
                      field("cloud", &TaskCaps::cloud),
                      field("local", &TaskCaps::local),
                      field("via", &TaskCaps::via),
                      field("priority", &TaskCaps::priority),
                      field("priority_why", &TaskCaps::priority_why),
                      field("priorities", &TaskCaps::priorities)};
  }
};

// The task_caps answer.
TaskCaps task_caps_record(HostFileService& host_files, bool force);
Json task_caps(HostFileService& host_files, bool force);

void reset_task_support_for_tests();

}  // namespace ondrel
