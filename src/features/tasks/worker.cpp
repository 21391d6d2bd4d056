/*
 * Reads the state of worker mode from what the tool prints, and builds the plan for turning it on
 * from the tool's JSON. worker_status picks a folder, runs the plain status command and hands the
 * joined output to worker_status_from_text; if that reads a state other than paused, a second JSON
 * run fills in can_turn_on. A successful resume_worker_mode ends in the same path, so its answer
 * is a fresh status. turn_on_plan feeds worker_plan, which gives either a complete plan or one
 * fixed failure.
 */
#include "features/tasks/worker.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_ack.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

constexpr auto kLimit = std::chrono::seconds(25);

// Takes digits with an optional single leading plus and space around them: "+12" gives 12, while
// an empty text, "1,000" or "12 tasks" gives none rather than a partial number.
std::optional<uint64_t> read_count(std::string_view v) {
  v = text::trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently. With n at
    // 1844674407370955161 a next digit of 5 still fits the largest value, and 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string first_word(std::string_view v) {
  v = text::trim(v);
  size_t i = 0;
  while (i < v.size()) {
    // next_code_point moves i past the character, so its start is kept to cut in front of the
    // space: "3 vaults" gives "3".
    size_t at = i;
    if (text::is_unicode_space(text::next_code_point(v, i))) return std::string(v.substr(0, at));
  }
  return std::string(v);
}

// Matches by prefix and exact case, so words after the state do not matter and "inactive" is
// unknown, not active. The shortest prefixes have six characters, so a shorter text cannot match.
std::string state_of(std::string_view v) {
  if (v.size() < 6) return "unknown";
  if (v.starts_with("active")) return "active";
  if (v.starts_with("not opted in")) return "off";
  if (v.starts_with("stopped")) return "stopped";
  if (v.starts_with("paused")) return "paused";
  return "unknown";
}

const char* state_code(const std::string& state) {
  if (state == "off") return "worker_off";
  if (state == "stopped") return "worker_stopped";
  if (state == "paused") return "worker_paused";
  return nullptr;
}

WorkerStatusFailed failed_with_refusals(const char* code, const std::string& error) {
  return WorkerStatusFailed{{}, code, error, worker_refusal_list()};
}

// Looks before reading because at() throws on a path that is not there. The result points into doc
// and is valid only as long as doc is.
const Json* at_pointer(const Json& doc, const char* ptr) {
  Json::json_pointer p(ptr);
  if (!doc.contains(p)) return nullptr;
  return &doc.at(p);
}

}  // namespace

// The first line that begins with the label, after trimming, wins. A label with nothing behind it
// gives an empty string, which is not the same as none.
std::optional<std::string> find_labelled_line(std::string_view t, std::string_view label) {
  size_t start = 0;
  while (start <= t.size()) {
    size_t lf = t.find('\n', start);
    auto line = t.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.starts_with(label)) return std::string(text::trim(line.substr(label.size())));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

WorkerStatusAnswer worker_status_from_text(const std::string& all, bool exited_ok) {
  // Goes first: such output may lack the mode line, and would then be reported as unknown or
  // failed instead of unsupported.
  if (names_unsupported(all)) return failed_with_refusals("unsupported", "Worker mode needs a newer Ondrel.");
  auto mode = find_labelled_line(all, "Worker mode:");
  if (!mode) {
    auto line = first_nonblank_line(all);
    return failed_with_refusals(exited_ok ? "unknown" : "failed",
                                clip_one_line(line ? *line : std::string("Ondrel gave no answer."), 300));
  }
  WorkerStatus answer;
  answer.state = state_of(*mode);
  const std::string& state = answer.state;
  answer.on = state == "active";
  if (auto v = find_labelled_line(all, "Opted in:")) answer.vaults = read_count(first_word(*v));
  answer.refusals = worker_refusal_list();
  if (auto today = find_labelled_line(all, "Tasks today:")) {
    std::string_view v = *today;
    // "3 of 20" gives 3 used and a cap of 20. Without " of " the whole text is the used count and
    // the cap stays unset; the 4 below steps over " of " itself.
    size_t of = v.find(" of ");
    answer.tasks_used = read_count(v.substr(0, of));
    if (of != std::string_view::npos) {
      auto rest = v.substr(of + 4);
      if (auto again = rest.find(" of "); again != std::string_view::npos) rest = rest.substr(0, again);
      answer.tasks_cap = read_count(rest);
    }
  }
  if (auto turned = find_labelled_line(all, "Turned on:")) {
    std::string lower = text::ascii_lower(*turned);
    bool automatic = false;
    // Tested first because "not connected" contains "connect" and would otherwise count as
    // automatic.
    if (lower.find("not ") == std::string::npos)
      automatic = lower.find("connect") != std::string::npos || lower.starts_with("automatic") ||
                  lower.find("backfill") != std::string::npos;
    answer.automatic = automatic;
  }
  if (const char* code = state_code(state)) {
    answer.code = code;
    std::string title, fix;
    if (std::string(code) == "worker_off") {
      title = "Task pickup is off on this computer, so agents cannot claim tasks.";
      fix =
          "Turn on task pickup for this computer and choose its shared projects in your team's Ondrel. Agents can "
          "claim on their next try; nothing needs a sync.";
    } else {
      for (const auto& row : worker_refusals())
        if (std::string(row.code) == code) {
          title = row.title;
          fix = row.fix;
          break;
        }
    }
    answer.title = title;
    answer.fix = fix;
  }
  return answer;
}

namespace {

// One run of the tool's words: standard output, standard error, and
// whether it exited with success.
struct WorkerRun {
  std::string out;
  std::string err;
  bool ok = false;
};
using WorkerRunner = std::function<std::expected<WorkerRun, Failure>(const std::vector<std::string>&)>;

// The failed answer of a run that did not happen.
WorkerStatusFailed run_failed(const Failure& f) { return WorkerStatusFailed{{}, "failed", f.sentence, std::nullopt}; }

// The words are joined without quoting, which holds for the fixed words used here; a word from
// outside would have to pass through quote_cli_words first. The folder is captured by value, so
// the runner does not depend on the caller's string.
WorkerRunner runner_here(const std::string& folder) {
  return [folder](const std::vector<std::string>& words) -> std::expected<WorkerRun, Failure> {
    std::string line = "ondrel";
    for (const auto& w : words) line += " " + w;
    auto run = run_ondrel_shell_line(line + " 2>&1", folder);
    if (!run) return std::unexpected(run.error());
    return WorkerRun{run->stdout_bytes, run->stderr_bytes, run->success};
  };
}

WorkerStatusAnswer status_with(const WorkerRunner& run) {
  auto plain = run({"cloud", "worker", "status"});
  if (!plain) return run_failed(plain.error());
  // The newline keeps the last line of standard output from running into the first line of
  // standard error, where a label would no longer start its line.
  WorkerStatusAnswer answer = worker_status_from_text(plain->out + "\n" + plain->err, plain->ok);
  if (auto* status = std::get_if<WorkerStatus>(&answer); status && status->state != "paused") {
    // Starts as false, so a second run that fails or lacks the flag leaves the status standing
    // with can_turn_on false. A paused status leaves the field unset.
    bool can = false;
    auto j = run({"cloud", "worker", "status", "--json"});
    if (j && j->ok)
      if (auto doc = json_object_in_output(j->out))
        if (auto w = at_pointer(*doc, "/capabilities/worker_on"); w && w->is_boolean()) can = w->get<bool>();
    status->can_turn_on = can;
  }
  return answer;
}

// A resume the tool refused: its first line, or why nothing was said.
WorkerStatusFailed resume_refused(const std::string& out, const std::string& err) {
  auto line = first_nonblank_line(out + "\n" + err);
  return WorkerStatusFailed{
      {}, "failed", clip_one_line(line ? *line : std::string("Ondrel did not resume worker mode."), 300), std::nullopt};
}

}  // namespace

WorkerStatusAnswer worker_status(const std::string& given) {
  std::error_code ec;
  // A path holding a NUL names no folder of its own: the home folder serves.
  const bool names_folder = !given.empty() && given.find('\0') == std::string::npos;
  std::string folder = names_folder && std::filesystem::is_directory(given, ec) ? given : home_dir_or_root();
  return status_with(runner_here(folder));
}

WorkerStatusAnswer resume_worker_mode() {
  std::string home = home_dir_or_root();
  auto run = run_ondrel_cli({"cloud", "worker", "resume"}, home, std::nullopt, kLimit);
  if (!run) return WorkerStatusFailed{{}, "failed", run.error().sentence, std::nullopt};
  if (!run->success) return resume_refused(run->stdout_bytes, run->stderr_bytes);
  return worker_status(home);
}

WorkerFailed worker_plan_failure() {
  return WorkerFailed{{},
                      "failed",
                      "Task pickup stayed off: Ondrel did not say which vaults this project picks up tasks from. "
                      "Check again in a moment."};
}

Json worker_plan_failed() { return write_record(worker_plan_failure()); }

WorkerPlanAnswer worker_plan(bool exited_ok, const std::string& out) {
  if (!exited_ok) return worker_plan_failure();
  auto doc = json_object_in_output(out);
  if (!doc) return worker_plan_failure();
  auto on = at_pointer(*doc, "/capabilities/worker_on");
  // Equal to JSON true and nothing else: the text "true" does not pass.
  if (!on || *on != Json(true)) return worker_plan_failure();
  auto ids = at_pointer(*doc, "/turn_on/body/vaults");
  if (!ids || !ids->is_array() || ids->empty()) return worker_plan_failure();
  // Checks the ids before using one, so a single bad id drops the plan instead of giving a shorter
  // list than the tool named.
  for (const auto& id : *ids)
    if (!id.is_string()) return worker_plan_failure();
  const Json* named = at_pointer(*doc, "/turn_on/vaults");
  WorkerPlan plan;
  for (const auto& id : *ids) {
    // The id stands in as the name until a row with the same vault_id offers a name that is not
    // blank. The first matching row ends the search even if its name is blank.
    std::string name = id.get<std::string>();
    if (named && named->is_array())
      for (const auto& v : *named)
        if (v.is_object() && v.contains("vault_id") && v["vault_id"] == id) {
          if (v.contains("name") && v["name"].is_string() && !text::trim(v["name"].get<std::string>()).empty())
            name = v["name"].get<std::string>();
          break;
        }
    plan.ids.push_back(id.get<std::string>());
    plan.vaults.push_back({id.get<std::string>(), std::move(name)});
  }
  auto budget = at_pointer(*doc, "/turn_on/body/daily_budget");
  auto prev = at_pointer(*doc, "/turn_on/body/prev_optin_id");
  // Kept as raw JSON in the tool's own form; a missing budget leaves the field null.
  if (budget) plan.daily_budget = *budget;
  if (prev && prev->is_string()) plan.prev_optin_id = prev->get<std::string>();
  return plan;
}

Json worker_plan_from_status(bool exited_ok, const std::string& out) {
  return write_record(worker_plan(exited_ok, out));
}

WorkerPlanAnswer turn_on_plan(const std::string& cwd) {
  // A path holding a NUL would be read by the system only up to it, so it
  // names no folder and is never looked up.
  std::error_code ec;
  if (text::trim(cwd).empty() || cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(cwd, ec))
    return worker_plan_failure();
  auto run = run_ondrel_cli({"cloud", "worker", "status", "--json"}, cwd, std::nullopt, kLimit);
  if (!run) return worker_plan_failure();
  return worker_plan(run->success, run->stdout_bytes);
}

Json plan_worker_turn_on(const std::string& cwd) { return write_record(turn_on_plan(cwd)); }

}  // namespace ondrel
