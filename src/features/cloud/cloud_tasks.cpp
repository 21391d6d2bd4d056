/*
 * Answers for a folder's shared task list and for a single task, on this computer or on a host. A
 * body function checks the folder first, then goes through the read cache with a fetch function
 * that gets the text. Text with the JSON contract is decided by its fields; other text is mostly
 * read line by line as the tool's human-readable output. Failures become ordinary answers with ok
 * false and an error sentence, so the views handle a single shape of result.
 */
#include "features/cloud/cloud_tasks.hpp"

#include <cctype>
#include <filesystem>
#include <vector>

#include "base/decimal.hpp"
#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/cloud/status_object.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace {

// These limits are handed to the read cache as the freshness of a kept answer. A forced list read
// uses the shorter limit, not zero.
constexpr std::chrono::seconds kListFresh{60};
constexpr std::chrono::seconds kForcedFresh{15};
constexpr std::chrono::seconds kShowFresh{15};
constexpr const char* kListTooLong = "ondrel wrote more than 16 MiB of tasks";

Json with_host(Json answer, const std::optional<std::string>& host) {
  if (host) answer["host"] = *host;
  return answer;
}

// A path holding a NUL would be read only up to it, so it names no folder.
bool is_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// ---- the list

Json fetch_cloud_tasks_here(const std::string& cwd) {
  // An answered route settles the matter only if its text carries the contract. Any other outcome
  // falls through to the shell line.
  auto got = service_get("tasks.list", std::nullopt, {{"project_root", cwd}}, kPostReadLimit);
  if (got.kind == GetOutcome::Kind::Answered)
    if (auto answer = read_cloud_tasks_answer(got.answer.text)) return *answer;
  // The first run's output and errors are caught together in j and printed only if they hold the
  // quoted contract name. Otherwise the marker is printed and the tool runs again without --json,
  // this time with its errors left apart for human_tasks_answer.
  static const std::string line =
      R"(j=$(ondrel cloud tasks list --json 2>&1); case "$j" in *'"local-read/1"'*) printf '%s\n' "$j";; )"
      R"(*) printf '@@ONDREL-CLOUD-HUMAN@@\n'; ondrel cloud tasks list;; esac)";
  auto run = run_ondrel_shell_line(line, cwd);
  if (!run) return Json{{"ok", false}, {"error", run.error()}, {"tasks", Json::array()}};
  // What came before the cap is part of a list, never the list.
  if (run->stdout_cut) return Json{{"ok", false}, {"error", kListTooLong}, {"tasks", Json::array()}};
  const std::string& out = run->stdout_bytes;
  // Everything up to and including the marker is dropped, so that earlier output is not read as
  // part of the list.
  if (size_t m = out.find(kHumanMarker); m != std::string::npos)
    return human_tasks_answer(run->success, std::string_view(out).substr(m + kHumanMarker.size()), run->stderr_bytes);
  // Without a marker the output should be a contract answer; if it cannot be read as one, the
  // whole of it is tried as human-readable text.
  if (auto answer = read_cloud_tasks_answer(out)) return *answer;
  return human_tasks_answer(run->success, out, run->stderr_bytes);
}

Json fetch_cloud_tasks_on_host(HostFileService& host_files, const std::string& host, const std::string& cwd) {
  // The tool runs once here, with --json and no marker, so a reply without the contract is handed
  // directly to the human-readable reader.
  auto run = host_ondrel_cli_text(host_files, host, cwd, tasks_list_args(true));
  Json answer;
  // The failed, timed out and cut cases come before any parsing, because a partial list could
  // otherwise pass for a full one. Whichever branch is taken, the host's name is added at the end.
  if (!run) answer = Json{{"ok", false}, {"error", run.error().sentence}, {"tasks", Json::array()}};
  else if (run->timed_out) answer = Json{{"ok", false}, {"error", *cli_run_cut_short(*run)}, {"tasks", Json::array()}};
  else if (run->cut) answer = Json{{"ok", false}, {"error", kListTooLong}, {"tasks", Json::array()}};
  else if (auto read = read_cloud_tasks_answer(run->out)) answer = std::move(*read);
  else answer = human_tasks_answer(run->ok, run->out, run->err);
  return with_host(std::move(answer), host);
}

// Reads once more when the account changed meanwhile; then the
// account-changed answer.
Json read_twice(const std::string& key, std::chrono::seconds freshness, const std::function<Json()>& fetch,
                const SteadyNow& now = {}) {
  for (int attempt = 0; attempt < 2; ++attempt)
    if (auto got = cached_cloud_read(key, freshness, fetch, now)) return *got;
  return account_changed_answer(Json{{"tasks", Json::array()}});
}

// ---- one task

std::optional<Json> decide_contract(std::string_view text) {
  // None means the text is not a contract answer and the caller may try another reading. A refusal
  // inside the contract is a final answer, with ok false and the tool's own code.
  auto doc = json_object_in_output(text);
  if (!doc || doc->value("contract", Json()) != Json(kLocalReadContract)) return std::nullopt;
  if (auto err = cli_error_from_answer(*doc)) return Json{{"ok", false}, {"error", err->message}, {"code", err->code}};
  return cloud_task_answer(*doc);
}

Json fetch_cloud_task_here(const std::string& cwd, uint64_t number) {
  // The number goes unquoted into the shell line below, which works because std::to_string yields
  // digits alone. A parameter holding free text would need quoting there.
  const std::string n = std::to_string(number);
  auto got = service_get("tasks.task", n, {{"project_root", cwd}}, kPostReadLimit);
  if (got.kind == GetOutcome::Kind::Answered)
    if (auto answer = decide_contract(got.answer.text)) return *answer;
  const std::string line = "j=$(ondrel cloud tasks show " + n + R"( --json 2>&1); case "$j" in *'"local-read/1"'*) )" +
                           R"(printf '%s\n' "$j";; *) printf '@@ONDREL-CLOUD-HUMAN@@\n'; ondrel cloud tasks show )" +
                           n + ";; esac";
  auto run = run_ondrel_shell_line(line, cwd);
  if (!run) return Json{{"ok", false}, {"error", run.error()}};
  // What came before the cap is part of a task, never the task.
  if (run->stdout_cut) return Json{{"ok", false}, {"error", "ondrel wrote more than 16 MiB"}};
  const std::string& out = run->stdout_bytes;
  if (size_t m = out.find(kHumanMarker); m != std::string::npos) {
    // Output that names a cloud task is accepted even when the run reports failure; a successful
    // run is accepted whatever it printed, with fields that were not found left null or empty.
    std::string_view human = std::string_view(out).substr(m + kHumanMarker.size());
    if (run->success || human.find("Cloud task #") != std::string_view::npos)
      return Json{{"ok", true}, {"contract", nullptr}, {"task", parse_cloud_task_text(number, human)}};
    auto first = first_line_without_marker(run->stderr_bytes, out);
    return Json{{"ok", false}, {"error", clip_one_line(first.value_or("ondrel cloud tasks show failed"), 240)}};
  }
  // No marker means the shell line took its JSON branch, so this output is not tried as
  // human-readable text.
  if (auto answer = decide_contract(out)) return *answer;
  return Json{{"ok", false}, {"error", "Ondrel gave no answer."}};
}

Json fetch_cloud_task_on_host(HostFileService& host_files, const std::string& host, const std::string& cwd,
                              uint64_t number) {
  auto run = host_ondrel_cli_text(host_files, host, cwd, {"cloud", "tasks", "show", std::to_string(number), "--json"});
  if (!run) return Json{{"ok", false}, {"error", run.error().sentence}};
  // Tested before the output is parsed, so a task record that stops midway is not shown as the
  // whole task.
  if (auto short_run = cli_run_cut_short(*run)) return Json{{"ok", false}, {"error", *short_run}};
  if (auto answer = decide_contract(run->out)) return *answer;
  // Only a successful run's plain text is read as a task here; a failed run goes on to the search
  // for an error line.
  if (run->ok) return Json{{"ok", true}, {"contract", nullptr}, {"task", parse_cloud_task_text(number, run->out)}};
  std::optional<std::string> first;
  for (std::string_view text : {std::string_view(run->err), std::string_view(run->out)}) {
    for (auto l : text::lines(text))
      if (auto t = text::trim(l); !t.empty()) {
        first = std::string(t);
        break;
      }
    // The break above leaves only the loop over lines. This one keeps the error output's first
    // non-blank line from being replaced by one from the normal output.
    if (first) break;
  }
  return Json{{"ok", false}, {"error", clip_one_line(first.value_or("ondrel cloud tasks show failed"), 240)}};
}

}  // namespace

std::optional<Json> read_cloud_tasks_answer(std::string_view text) {
  auto doc = json_object_in_output(text);
  if (!doc || doc->value("contract", Json()) != Json(kLocalReadContract)) return std::nullopt;
  if (auto err = cli_error_from_answer(*doc)) {
    // A folder without a vault or project is a normal state, so these refusals become a successful
    // answer with linked false. For other refusals linked is null, since they do not tell whether
    // the folder is linked.
    if (err->code == "no_vault" || err->code == "no_project" || err->message.find("not linked") != std::string::npos)
      return Json{{"ok", true}, {"linked", false}, {"tasks", Json::array()}, {"contract", kLocalReadContract}};
    return Json{{"ok", false},       {"linked", nullptr},      {"error", err->message},
                {"code", err->code}, {"tasks", Json::array()}, {"contract", kLocalReadContract}};
  }
  Json vault = nullptr;
  if (auto v = doc->find("vault"); v != doc->end() && v->is_string()) vault = *v;
  // Null says the answer carried no such list, while an empty array says it carried one with no
  // usable entries. Keep the two apart.
  Json local_not_shared = nullptr;
  if (auto l = doc->find("local_not_shared"); l != doc->end() && l->is_array()) {
    local_not_shared = Json::array();
    for (const auto& e : *l) {
      if (!e.is_object() || !e.contains("local_number")) continue;
      // An entry without a whole number is dropped, but one whose state is missing or not text
      // stays, with a null state.
      auto n = whole_number(e["local_number"]);
      if (!n) continue;
      Json state = e.contains("state") && e["state"].is_string() ? e["state"] : Json();
      local_not_shared.push_back(Json{{"local_number", *n}, {"state", state}});
    }
  }
  Json more = nullptr;
  if (auto m = doc->find("more"); m != doc->end())
    if (auto n = whole_number(*m)) more = *n;
  Json stale = nullptr;
  if (auto s = doc->find("stale"); s != doc->end() && s->is_object()) stale = *s;
  auto tasks = doc->find("tasks");
  return Json{{"ok", true},
              {"linked", true},
              {"vault", vault},
              {"tasks", tasks != doc->end() && tasks->is_array() ? cloud_task_views(*tasks) : Json::array()},
              {"local_not_shared", local_not_shared},
              {"more", more},
              {"stale", stale},
              {"contract", kLocalReadContract}};
}

// The line "#12 open running (local) mine role=lead: Title" gives number 12, state "open", running
// true, origin "local", mine true, role "lead" and title "Title". The number, the blank after it
// and the parenthesised origin are required; without them there is no task. Flags and title may be
// missing.
std::optional<Json> read_task_line(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty() || t[0] != '#') return std::nullopt;
  t.remove_prefix(1);
  size_t blank = t.find(' ');
  // The number must follow the sign directly: "# 12 open" has its blank at position 0 and is
  // refused.
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  auto number = read_decimal_u64(t.substr(0, blank));
  if (!number) return std::nullopt;
  std::string_view rest = t.substr(blank + 1);
  size_t open = rest.find(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string state(text::trim(rest.substr(0, open)));
  std::string_view after = rest.substr(open + 2);
  size_t close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string origin(after.substr(0, close));
  std::string_view tail = after.substr(close + 1);
  std::string_view flags, title;
  // The search starts after the origin and stops at the first colon and blank, so the title may
  // hold more of them: " mine: Fix: parser" gives the title "Fix: parser".
  if (size_t colon = tail.find(": "); colon != std::string_view::npos) {
    flags = tail.substr(0, colon);
    title = tail.substr(colon + 2);
  } else {
    // With no title after it, a closing colon would stick to the last flag, and "mine:" would not
    // be recognised as "mine".
    flags = tail;
    while (flags.ends_with(':')) flags.remove_suffix(1);
  }
  bool mine = false;
  Json role = nullptr;
  // Words are split at any Unicode white space, not only at blanks.
  auto take_word = [&](std::string_view word) {
    if (word == "mine") mine = true;
    else if (word.starts_with("role=")) role = std::string(word.substr(5));
  };
  size_t word_start = 0;
  for (size_t at = 0; at < flags.size();) {
    // next_code_point moves `at` past the character, so `from` marks where the word ends and `at`
    // where the next begins. A space of several bytes is thus skipped whole.
    size_t from = at;
    char32_t c = text::next_code_point(flags, at);
    if (!text::is_unicode_space(c)) continue;
    take_word(flags.substr(word_start, from - word_start));
    word_start = at;
  }
  // The loop hands over a word only on meeting a space, so the last word is taken here.
  take_word(flags.substr(word_start));
  bool running = false;
  // The blank is part of the 8 bytes matched: "open running" shrinks from 12 to 4 bytes, while a
  // state that is just "running" stays as it is.
  if (state.size() >= 8 && state.ends_with(" running")) {
    running = true;
    state.resize(state.size() - 8);
  }
  return Json{{"number", *number},
              {"state", state},
              {"running", running},
              {"origin", origin},
              {"role", role},
              {"mine", mine},
              {"title", std::string(text::trim(title))}};
}

std::vector<std::string> tasks_list_args(bool cloud) {
  if (cloud) return {"cloud", "tasks", "list", "--json"};
  return {"tasks", "list", "--json"};
}

Json human_tasks_answer(bool success, std::string_view human, std::string_view errors) {
  // Both outputs are searched for the phrase, and before success is looked at, so an unlinked
  // folder gives the same answer whatever the run's result and wherever the tool wrote it.
  std::string combined = std::string(human) + "\n" + std::string(errors);
  if (combined.find("not linked to a vault") != std::string::npos)
    return Json{{"ok", true}, {"linked", false}, {"tasks", Json::array()}};
  Json tasks = Json::array();
  Json more = nullptr;
  for (auto l : text::lines(human)) {
    // The sign must be the line's first character, so an indented line is not read as a task. A
    // line that read_task_line refuses is skipped without failing the list.
    if (l.starts_with('#'))
      if (auto task = read_task_line(l)) tasks.push_back(std::move(*task));
    // The first readable count stays. A line such as "… 7 more" is cut to "7" before it is read as
    // a number.
    if (more.is_null()) {
      std::string_view t = text::trim(l);
      constexpr std::string_view kEllipsis = "\xE2\x80\xA6 ";
      if (t.starts_with(kEllipsis)) {
        std::string_view word = text::trim_start(t.substr(kEllipsis.size()));
        // The count ends at any white space, a no-break space included.
        for (size_t at = 0; at < word.size();) {
          size_t from = at;
          if (text::is_unicode_space(text::next_code_point(word, at))) {
            word = word.substr(0, from);
            break;
          }
        }
        if (auto n = read_decimal_u64(word)) more = *n;
      }
    }
  }
  // Tasks that were read outweigh a failed run. Conversely, a successful run without any task
  // lines is an empty list, not an error.
  if (success || !tasks.empty())
    return Json{{"ok", true}, {"linked", true}, {"tasks", tasks}, {"more", more}, {"contract", nullptr}};
  // This text stands only if both outputs are blank. Otherwise the first non-blank line is used,
  // the normal output coming before the errors.
  std::string error = "ondrel cloud tasks failed";
  for (auto l : text::lines(combined))
    if (auto t = text::trim(l); !t.empty()) {
      error = std::string(t);
      break;
    }
  error = clip_one_line(error, 240);
  Json out{{"ok", false}, {"linked", nullptr}, {"error", error}, {"tasks", Json::array()}};
  std::string lower = text::ascii_lower(combined);
  if (lower.find("not connected") != std::string::npos || lower.find("not logged in") != std::string::npos)
    out["code"] = "not_connected";
  return out;
}

Json cloud_task_answer(const Json& answer) {
  Json task = nullptr;
  // A task that is missing or that cloud_task_view cannot read leaves the task null while ok stays
  // true, so readers must check the task itself.
  if (auto t = answer.find("task"); t != answer.end())
    if (auto view = cloud_task_view(*t)) task = std::move(*view);
  Json out{{"ok", true}, {"contract", kLocalReadContract}, {"task", task}};
  if (auto s = answer.find("stale"); s != answer.end() && s->is_object()) out["stale"] = *s;
  return out;
}

Json parse_cloud_task_text(uint64_t number, std::string_view text) {
  const std::pair<std::string_view, const char*> fields[] = {
      {"Title: ", "title"}, {"Goal: ", "goal"}, {"Done when: ", "acceptance"}, {"Created by: ", "created_by"}};
  std::optional<std::string> found[4];
  Json state = nullptr;
  const std::string state_prefix = "Cloud task #" + std::to_string(number);
  for (auto raw : text::lines(text)) {
    std::string_view l = text::trim(raw);
    for (size_t i = 0; i < 4; ++i)
      if (l.starts_with(fields[i].first)) {
        // The first line with a given label wins, so a later line that happens to start with
        // "Goal: " cannot replace the goal already found.
        if (!found[i]) found[i] = clip_one_line(l.substr(fields[i].first.size()), 2000);
        break;
      }
    // "Cloud task #51" is not task 5.
    if (state.is_null() && l.starts_with(state_prefix) &&
        (l.size() == state_prefix.size() || !std::isdigit(static_cast<unsigned char>(l[state_prefix.size()])))) {
      // For task 5, "Cloud task #5 open running (local)" leaves " open running", then " open", and
      // finally the state "open". Without an origin the rest of the line is used.
      std::string_view rest = l.substr(state_prefix.size());
      rest = rest.substr(0, rest.find(" ("));
      while (rest.ends_with(" running")) rest.remove_suffix(8);
      state = std::string(text::trim(rest));
    }
  }
  // Missing goal, acceptance and creator become null, whereas a missing title becomes empty text.
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"number", number},
              {"title", found[0].value_or("")},
              {"goal", or_null(found[1])},
              {"acceptance", or_null(found[2])},
              {"created_by", or_null(found[3])},
              {"state", state}};
}

std::optional<std::string> first_line_without_marker(std::string_view errors, std::string_view output) {
  for (std::string_view text : {errors, output})
    for (auto l : text::lines(text)) {
      std::string_view t = text::trim(l);
      if (!t.empty() && t.find(kHumanMarker) == std::string_view::npos) return std::string(t);
    }
  return std::nullopt;
}

namespace {}  // namespace

Json cloud_tasks_body(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                      bool force, const SteadyNow& now) {
  const auto freshness = force ? kForcedFresh : kListFresh;
  if (!host) {
    // A folder holding a NUL is not looked up: it is not found.
    if (cli_folder_failure(host_files, host, cwd))
      return Json{{"ok", false}, {"error", "folder not found"}, {"tasks", Json::array()}};
    // The folder was checked before this point, so a missing folder is answered at once and
    // neither reads nor fills the cache.
    return read_twice(task_list_key(host, cwd), freshness, [&] { return fetch_cloud_tasks_here(cwd); }, now);
  }
  // This check asks the host file service on every call, even when a kept list could still answer.
  if (auto bad = cli_folder_failure(host_files, host, cwd))
    return Json{{"ok", false}, {"error", bad->sentence}, {"tasks", Json::array()}, {"host", *host}};
  return read_twice(
      task_list_key(host, cwd), freshness, [&] { return fetch_cloud_tasks_on_host(host_files, *host, cwd); }, now);
}

Json cloud_task_show_body(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                          uint64_t number) {
  if (!host) {
    if (!is_folder(cwd)) return Json{{"ok", false}, {"error", "folder not found"}};
    // The task's number is part of the key, so each task is kept apart. No clock is passed on,
    // which leaves read_twice with its empty default.
    return read_twice(task_show_key(host, cwd, number), kShowFresh, [&] { return fetch_cloud_task_here(cwd, number); });
  }
  if (auto bad = cli_folder_failure(host_files, host, cwd)) return Json{{"ok", false}, {"error", bad->sentence}};
  return read_twice(task_show_key(host, cwd, number), kShowFresh,
                    [&] { return fetch_cloud_task_on_host(host_files, *host, cwd, number); });
}

}  // namespace ondrel
