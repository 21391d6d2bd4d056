/*
 * Turns a task action into tool arguments, runs them here or on a host, and reads the outcome from
 * what the tool printed. task_action_run checks the host, the arguments and the folder before
 * anything runs, then gives the output to read_task_ack and drops the remembered tasks of the
 * project. A success needs a contract document of kind tasks.ack, whatever the exit status says.
 * Refusals are matched against one fixed table of phrases, which also supplies their code, title
 * and fix.
 */
#include "features/tasks/task_ack.hpp"

#include <filesystem>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

// Two rows of the table share this title and fix, and two others share the budget title, so that
// different phrases for one condition read the same.
constexpr const char* kOffVaultTitle = "Task pickup is off for this shared project, so agents cannot claim its tasks.";
constexpr const char* kOffVaultFix =
    "Turn on task pickup for this shared project in your team's Ondrel. Agents can claim on their next try; nothing "
    "needs a sync.";
constexpr const char* kBudgetTitle = "Today's task pickup budget is used up, so agents cannot claim more tasks today.";

Json failed(std::string_view code, const std::string& error) {
  return Json{{"ok", false}, {"code", code}, {"error", error}};
}

// A folder check or run on a host that did not happen: "failed" whatever
// the host's own reason, with its sentence.
Json failed(const Failure& f) { return failed("failed", clip_one_line(f.sentence, 300)); }

// "said" carries the tool's own words beside the table's explanation, so the original message is
// not lost.
Json refusal_answer(const WorkerRefusal& row, const std::string& said) {
  return Json{{"ok", false}, {"code", row.code}, {"error", row.title}, {"fix", row.fix}, {"said", said}};
}

}  // namespace

// Each phrase must be written in lower case, because it is searched for in lower-cased text; a
// capital letter here would never match. The static table lives until the program ends, so
// pointers to its rows stay valid.
const std::vector<WorkerRefusal>& worker_refusals() {
  static const std::vector<WorkerRefusal> rows = {
      {"opt-in does not cover this vault", "worker_off", kOffVaultTitle, kOffVaultFix},
      {"instance is not opted in", "worker_off",
       "Task pickup is off for this computer's Ondrel (never turned on, or the owner stopped it), so agents cannot "
       "claim tasks.",
       "The project's owner turns task pickup on for this computer in your team's Ondrel."},
      {"task budget is used up", "worker_budget", kBudgetTitle,
       "Raise the daily budget on the Task pickup page of your team's Ondrel, or wait until it resets."},
      {"this agent is not on the bus", "worker_presence",
       "Your team's Ondrel does not see this agent on the bus, so it cannot claim.",
       "The agent registers with ctx_agent in the task's role while its session runs, then claims again."},
      {"on the bus in another role than the task needs", "worker_role",
       "The agent is on the bus in another role than the task needs.",
       "Start a session with the task's role on it (the Orchestrator does this with cloud_start_on_task)."},
      {"owner's worker consent does not allow this agent", "worker_consent",
       "The task's role or the owner's worker consent does not allow this agent.",
       "The owner checks task pickup and the task's role in your team's Ondrel."},
      {"worker mode is not enabled", "worker_off", kOffVaultTitle, kOffVaultFix},
      {"worker mode was stopped", "worker_stopped",
       "Task pickup was stopped for this computer's Ondrel, so agents cannot claim tasks.",
       "The project's owner turns task pickup on again in your team's Ondrel."},
      {"worker mode is paused", "worker_paused",
       "Task pickup is paused on this computer, so agents cannot claim tasks.",
       "A person resumes it with Resume on this computer on the Tasks page; an agent cannot."},
      {"worker budget is used up", "worker_budget", kBudgetTitle,
       "Raise the daily budget on the Task pickup page of your team's Ondrel, or wait until tomorrow."},
      {"worker opt-in cannot be read", "worker_unknown",
       "Ondrel could not read the task pickup setting, so nothing is claimed.",
       "Check that this computer is connected to your team's Ondrel, then try again."},
  };
  return rows;
}

// A phrase may stand anywhere in the text: "Error: Worker mode is PAUSED by a person" is
// lower-cased and matches the worker_paused row. The result is null when no phrase occurs, and
// otherwise points into the static table, so the caller must not free it.
const WorkerRefusal* worker_status_code_text(std::string_view t) {
  std::string lower = text::unicode_lower(t);
  for (const auto& row : worker_refusals())
    if (lower.find(row.when) != std::string::npos) return &row;
  return nullptr;
}

std::vector<RefusalRow> worker_refusal_list() {
  std::vector<RefusalRow> list;
  for (const auto& row : worker_refusals()) list.push_back({row.when, row.code, row.title, row.fix});
  return list;
}

// The checks run from most to least specific: an unsupported command, a contract document, then
// the exit status with plain text. The document is looked for in standard output alone, while
// phrases and the first line are taken from both streams.
Json read_task_ack(bool exited_ok, std::string_view out, std::string_view err) {
  std::string all = std::string(out) + "\n" + std::string(err);
  if (names_unsupported(all)) return failed("unsupported", "Needs a newer Ondrel.");
  auto said = first_nonblank_line(all);
  auto doc = json_object_in_output(out);
  // JSON without this contract name is not trusted as an answer and falls through to the exit
  // status checks below.
  if (doc && doc->value("contract", Json()) == Json("local-read/1")) {
    if (auto e = cli_error_from_answer(*doc)) {
      // A known refusal phrase in the message wins over the tool's own code, so the caller gets
      // the table's code and fix.
      if (auto row = worker_status_code_text(e->message)) return refusal_answer(*row, clip_one_line(e->message, 300));
      return Json{{"ok", false}, {"code", e->code}, {"error", e->message}};
    }
    auto kind = doc->find("kind");
    if (kind != doc->end() && kind->is_string() && *kind == "tasks.ack") {
      Json task = nullptr;
      if (auto t = doc->find("task"); t != doc->end())
        if (auto view = cloud_task_view(*t)) task = *view;
      // The state comes from the task when the task has one, else from "change". A task state that
      // is present but not a string leaves null; "change" is not consulted then.
      Json state = nullptr;
      if (task.is_object() && task.contains("state")) {
        if (task["state"].is_string()) state = task["state"];
      } else if (auto s = doc->find("change");
                 s != doc->end() && s->is_object() && s->contains("state") && (*s)["state"].is_string()) {
        state = (*s)["state"];
      }
      Json change = doc->contains("change") ? (*doc)["change"] : Json();
      return Json{{"ok", true}, {"contract", "local-read/1"}, {"state", state}, {"task", task}, {"change", change}};
    }
    // A contract answer of another kind is unconfirmed even after a clean exit. With kind
    // "tasks.list" the error names `tasks.list`; a missing or non-string kind is named "none".
    std::string k = kind != doc->end() && kind->is_string() ? kind->get<std::string>() : std::string("none");
    return failed("unconfirmed",
                  "Ondrel answered `" + clip_one_line(k, 60) + "`, not a tasks.ack: the action is not confirmed.");
  }
  // Exit status zero without an ack does not prove the change, so the code is "unconfirmed" rather
  // than ok or "failed".
  if (exited_ok)
    return failed("unconfirmed",
                  clip_one_line("Ondrel gave no tasks.ack: " + (said ? *said : std::string("no answer")), 300));
  if (auto row = worker_status_code_text(all)) return refusal_answer(*row, clip_one_line(said.value_or(""), 300));
  return failed("failed", clip_one_line(said ? *said : std::string("Ondrel refused the action."), 300));
}

// Here "ok" says that the tool acknowledged a change, and "confirmed" that the returned task shows
// the wanted priority and labels. Callers need both: an ack without a task gives ok true and
// confirmed false.
Json read_priority_ack(bool exited_ok, std::string_view out, std::string_view err, const std::string& priority,
                       const std::optional<std::vector<std::string>>& labels) {
  Json ack = read_task_ack(exited_ok, out, err);
  if (ack.value("ok", Json()) != Json(true)) return ack;
  Json task = ack.contains("task") && ack["task"].is_object() ? ack["task"] : Json();
  bool confirmed = false;
  if (task.is_object() && task.contains("priority") && task["priority"].is_string() &&
      text::iequals_ascii(task["priority"].get<std::string>(), priority)) {
    confirmed = true;
    if (labels) {
      // Order and ASCII case do not matter, but the counts must agree: wanting "ui" and "api" is
      // confirmed by ["API", "ui"] and not by ["ui"]. No labels argument skips this check, while
      // an empty list asks for an empty array in the task.
      const Json* have = task.contains("labels") ? &task["labels"] : nullptr;
      if (!have || !have->is_array() || have->size() != labels->size()) {
        confirmed = false;
      } else {
        for (const auto& want : *labels) {
          bool found = false;
          for (const auto& h : *have)
            if (h.is_string() && text::iequals_ascii(h.get<std::string>(), want)) found = true;
          if (!found) confirmed = false;
        }
      }
    }
  }
  return Json{{"ok", true}, {"confirmed", confirmed}, {"task", task}, {"priority", priority}};
}

// The reason is clipped first, and the checks for an empty one look at the clipped text. An unset
// accept is refused rather than read as a no.
std::expected<std::vector<std::string>, std::string> task_action_args(const TaskAction& action, uint64_t number) {
  std::string reason = clip_one_line(action.reason, 500);
  std::vector<std::string> flags;
  std::optional<std::pair<std::string, std::string>> option;
  if (action.verb == "stop") {
    if (reason.empty()) return std::unexpected("Stopping a task needs a short reason.");
    option.emplace("--reason", reason);
  } else if (action.verb == "decide") {
    if (!action.accept) return std::unexpected("Say whether to accept.");
    flags = {*action.accept ? "--accept" : "--decline"};
    if (!reason.empty()) option.emplace("--reason", reason);
  } else if (action.verb == "verify") {
    if (!action.accept) return std::unexpected("Say whether to accept.");
    // Only a rejection must say why; an accepted verification may go without findings, and a
    // declined decision without a reason.
    if (!*action.accept && reason.empty()) return std::unexpected("A rejection needs a short reason.");
    flags = {"--verdict", *action.accept ? "accept" : "reject"};
    if (!reason.empty()) option.emplace("--findings", reason);
  } else {
    return std::unexpected("Unknown task action " + action.verb + ".");
  }
  return host_tasks_args(action.verb, number, flags, option);
}

Json task_action_run(HostFileService& host_files, const std::string& folder, const std::optional<std::string>& host_arg,
                     uint64_t number, const TaskAction& action) {
  // The result has two layers: an error means the argument was invalid, and a value holding no
  // host means this computer. Hence the test of host here and of *host below.
  auto host = normalize_host_arg(host_arg);
  if (!host) return failed("invalid", host.error());
  auto args = task_action_args(action, number);
  if (!args) return failed("invalid", args.error());
  if (!*host) {
    // A path holding a NUL names no folder; it is never looked up.
    std::error_code ec;
    // The NUL test must come first: system calls end a path at its first NUL, so "/a\0b" would be
    // checked as "/a". The error_code form reports a failed lookup as false instead of throwing.
    if (folder.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, ec))
      return failed("failed", "folder not found");
    auto run = run_ondrel_shell_line(ondrel_command_line(*args), folder);
    Json answer = run ? read_task_ack(run->success, run->stdout_bytes, run->stderr_bytes)
                      : failed("failed", run.error());
    // Done whatever the answer was, because a failed or unconfirmed run may still have changed the
    // task. The host branch does the same after its run.
    forget_project_tasks(folder);
    return answer;
  }
  // Nothing has run at this point, so the remembered tasks are left alone.
  if (auto problem = cli_folder_failure(host_files, *host, folder)) return failed(*problem);
  auto run = host_ondrel_cli(host_files, *host, folder, *args, "");
  Json answer = run ? read_task_ack(run->code == 0, process::utf8_lossy(run->out), run->err) : failed(run.error());
  forget_host_project_tasks(**host, folder);
  return answer;
}

}  // namespace ondrel
