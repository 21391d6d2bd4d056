/*
 * Sets a task's priority and labels through the companion tool and answers with JSON. Input is
 * normalised first, and the same normalised values build the command and are handed to the
 * acknowledgement reader, so the two can be compared. On this computer the connected service's
 * capabilities choose the command; on a host the caller's `local` flag does. Refusals share one
 * shape, and their code tells whether a change was tried.
 */
#include "features/tasks/priority.hpp"

#include <algorithm>
#include <filesystem>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_ack.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

// In this file "invalid", "failed" and "unsupported" are given before any command is run;
// "unknown" means a run was tried without a result, so the priority may or may not have changed.
Json refusal(std::string_view code, const std::string& error) {
  return Json{{"ok", false}, {"code", code}, {"error", error}};
}

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// " High " becomes "high"; an empty text is refused, not read as normal.
std::expected<std::string, std::string> normalize_priority(const std::string& priority) {
  std::string p = text::ascii_lower(text::trim(priority));
  if (p != "normal" && p != "high") return std::unexpected("Priority is one of high, normal.");
  return p;
}

// Order of first appearance is kept: " Bug ", "ui-2", "", "bug" gives "bug", "ui-2". A list of
// blanks alone comes out empty, which priority_cli_args turns into clearing the labels.
std::expected<std::vector<std::string>, std::string> normalize_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> kept;
  for (const auto& raw : labels) {
    std::string l = text::ascii_lower(text::trim(raw));
    if (l.empty()) continue;
    // `front()` needs the blank check above. The limit of 32 counts bytes, which equals characters
    // because label_char admits ASCII only.
    bool ok = l.size() <= 32 && l.front() != '-' && std::all_of(l.begin(), l.end(), label_char);
    if (!ok)
      return std::unexpected("A label is 1\u201332 of a\u2013z, 0\u20139 and -, starting with a letter or digit: " +
                             clip_one_line(l, 40));
    if (std::find(kept.begin(), kept.end(), l) == kept.end()) kept.push_back(l);
  }
  // Counted after repeats are dropped, so 20 entries with 5 repeats pass as 15.
  if (kept.size() > 16) return std::unexpected("At most 16 labels.");
  return kept;
}

// Labels have three states: none adds no label option, an empty list asks for clearing, and a
// filled list is sent whole. Shared task 12 with "high" and labels "bug", "ui" gives `cloud tasks
// priority 12 --priority high --labels bug,ui --json`.
std::vector<std::string> priority_cli_args(bool local, uint64_t number, const std::string& priority,
                                           const std::optional<std::vector<std::string>>& labels) {
  std::vector<std::string> args;
  if (!local) args.push_back("cloud");
  args.insert(args.end(), {"tasks", "priority", std::to_string(number), "--priority", priority});
  if (labels) {
    if (labels->empty()) {
      args.push_back("--clear-labels");
    } else {
      std::string joined;
      // A comma can separate the labels because normalize_labels lets none contain one; labels
      // passed in unnormalised would break that.
      for (const auto& l : *labels) joined += (joined.empty() ? "" : ",") + l;
      args.insert(args.end(), {"--labels", joined});
    }
  }
  args.push_back("--json");
  return args;
}

Json task_priority_set(HostFileService& host_files, const std::string& folder,
                       const std::optional<std::string>& host_arg, bool local, uint64_t number,
                       const std::string& priority_arg, const std::optional<std::vector<std::string>>& labels_arg) {
  auto host = normalize_host_arg(host_arg);
  if (!host) return refusal("invalid", host.error());
  // Only a folder on this computer is looked up here. For a host the folder check waits until the
  // input has passed, so a bad priority is reported before a bad folder.
  if (!*host) {
    // A path holding a NUL names no folder; it is never looked up.
    std::error_code ec;
    if (folder.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, ec))
      return refusal("failed", "folder not found");
  }
  auto priority = normalize_priority(priority_arg);
  if (!priority) return refusal("invalid", priority.error());
  std::optional<std::vector<std::string>> labels;
  if (labels_arg) {
    auto l = normalize_labels(*labels_arg);
    if (!l) return refusal("invalid", l.error());
    labels = std::move(*l);
  }
  if (!*host) {
    auto handle = connect_service(false);
    const Json* doc = handle && handle->capabilities.is_object() ? &handle->capabilities : nullptr;
    // Stays empty when the service offers no fitting capability or is not connected, and then no
    // command is run.
    std::optional<bool> route_local;
    if (local && priority_via(doc, "tasks")) route_local = true;
    else if (priority_via(doc, "cloud.tasks")) route_local = false;
    if (!route_local)
      return refusal("unsupported",
                     priority_unsupported_text(doc ? "version" : link_state_reason(cached_link_state())));
    auto run = run_ondrel_shell_line(ondrel_command_line(priority_cli_args(*route_local, number, *priority, labels)),
                                     folder);
    // A finished run is not yet a success: the reader gets the exit result, both outputs and the
    // requested values, and its verdict is the answer.
    Json answer = run ? read_priority_ack(run->success, run->stdout_bytes, run->stderr_bytes, *priority, labels)
                      : refusal("unknown", "Ondrel did not confirm the priority (" + run.error() +
                                               "). Look at the task before setting it again.");
    // Also done after an unconfirmed run, since the change may have been made all the same.
    forget_project_tasks(folder);
    return answer;
  }
  if (auto problem = cli_folder_failure(host_files, *host, folder))
    return refusal("failed", clip_one_line(problem->sentence, 300));
  // No capabilities are looked up for a host; whether its tool knows the command shows only in
  // what the run returns.
  auto run = host_ondrel_cli(host_files, *host, folder, priority_cli_args(local, number, *priority, labels), "");
  if (!run)
    return refusal("unknown", "Ondrel on the host did not confirm the priority (" +
                                  clip_one_line(run.error().sentence, 300) +
                                  "). Look at the task before setting it again.");
  // The host's cached shared-task reads are left as they are.
  return read_priority_ack(run->code == 0, process::utf8_lossy(run->out), run->err, *priority, labels);
}

}  // namespace ondrel
