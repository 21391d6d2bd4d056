/*
 * Answers for one session's recorded activity, from this machine or from a host.
 * read_session_activity refuses a malformed id, time or kind before anything is asked. Locally it
 * tries the service and falls back to the command line; for a host it runs the command line there.
 * Whatever text comes back goes through read_activity_answer, which yields a read or a failure,
 * and finish then stamps host, filter state and session onto either one.
 */
#include "features/session_data/activity.hpp"

#include <filesystem>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::session_data {

namespace {

// Matched exactly, case included. An accepted kind goes unquoted into a shell line, so a new entry
// must hold no blank or shell character.
constexpr std::string_view kKinds[] = {"shell",      "error",      "turn_end",   "tool_call",    "file_read",
                                       "file_write", "permission", "turn_start", "user_message", "agent_message"};

ActivityFailed failure(std::string error) { return ActivityFailed{{}, std::move(error)}; }

// The error_code overload makes an unreadable or vanished folder count as no folder instead of
// throwing. HOME is taken as it stands, without a check that it exists.
std::string cwd_or_home(const std::string& cwd) {
  std::error_code ec;
  if (!cwd.empty() && std::filesystem::is_directory(cwd, ec)) return cwd;
  if (auto home = text::env_text("HOME"); home && !home->empty()) return *home;
  return "/";
}

// One generic lambda serves both alternatives because each has these three fields under the same
// names; a type added to the variant needs them too.
void finish(ActivityAnswer& answer, const std::optional<std::string>& host, bool filtered, const std::string& id) {
  std::visit(
      [&](auto& a) {
        a.host = host;
        a.filtered = filtered;
        a.session = id;
      },
      answer);
}

}  // namespace

// A leading "-" is refused because the id follows "--session" as a separate argument and could be
// taken for an option.
bool activity_session_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '-') return false;
  for (unsigned char c : id)
    if (!(c < 0x80 && std::isalnum(c)) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// Tests the shape, not the calendar: "2024-99-99T00:00:00Z" passes. The length test comes first
// because the fixed positions up to s[10] are read without another bound.
bool activity_since_ok(std::string_view s) {
  if (s.size() < 20 || s.size() > 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s.back() != 'Z') return false;
  // Stops one byte early: the closing "Z" was checked above and is not in the allowed set.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isdigit(c) && c != '-' && c != '.' && c != ':' && c != 'T') return false;
  }
  return true;
}

bool activity_kind_ok(std::string_view kind) {
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

std::vector<std::string> activity_cli_args(const std::string& id, int limit) {
  return {"activity", "list", "--json", "--session", id, "--limit", std::to_string(limit)};
}

// A document in the output decides the answer even when the run failed; succeeded only picks the
// sentence used when both outputs say nothing.
ActivityAnswer read_activity_answer(bool succeeded, std::string_view out, std::string_view err) {
  auto doc = json_object_in_output(out);
  if (!doc) {
    size_t at = 0;
    // After a final newline at equals err.size(), where substr still yields an empty line, and the
    // loop leaves through the npos break.
    while (at <= err.size()) {
      size_t nl = err.find('\n', at);
      std::string_view line = text::trim(
          err.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      if (!line.empty()) return failure(text::first_chars(line, 240));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return failure(succeeded ? "Ondrel gave no activity document." : "Ondrel could not list this session's activity.");
  }
  // The companion tool's error, read as every other answer of it is read.
  if (auto e = cli_error_from_answer(*doc)) return ActivityFailed{{}, e->message, e->code};
  if (doc->value("kind", Json()) != Json("activity.list")) return failure("Ondrel answered with another document.");
  ActivityRead answer;
  if (auto events = doc->find("events"); events != doc->end() && events->is_array())
    answer.events.assign(events->begin(), events->end());
  // A total of -1, 12.0 or "12" leaves none. The unsigned test comes first so that a count too
  // large for int64_t is not converted to one.
  if (auto total = doc->find("total"); total != doc->end() && total->is_number_integer() && !total->is_number_float() &&
                                       (total->is_number_unsigned() || total->get<int64_t>() >= 0))
    answer.total = total->get<uint64_t>();
  auto truncated = doc->find("truncated");
  answer.truncated = truncated != doc->end() && truncated->is_boolean() && truncated->get<bool>();
  return answer;
}

ActivityAnswer read_session_activity(HostFileService& host_files, const std::optional<std::string>& host,
                                     const std::string& cwd, const std::string& id,
                                     const std::optional<std::string>& since, const std::vector<std::string>& kinds) {
  if (!activity_session_id_ok(id)) return failure("This session has no id Ondrel knows.");
  bool args_ok = !since || activity_since_ok(*since);
  for (const auto& k : kinds) args_ok = args_ok && activity_kind_ok(k);
  if (!args_ok) return failure("Not a time or kind Ondrel takes.");
  const std::string limit = std::to_string(kActivityLimit);
  ActivityAnswer answer;
  bool filtered = true;
  if (!host) {
    Params params{{"session", id}, {"limit", limit}};
    if (since) params.emplace_back("since", *since);
    for (const auto& k : kinds) params.emplace_back("kind", k);
    auto got = service_get("activity.list", std::nullopt, params, kPostReadLimit);
    bool answered = false;
    if (got.kind == GetOutcome::Kind::Answered) {
      auto doc = json_object_in_output(got.answer.text);
      // Only the expected contract counts as an answer. An error under that contract is final and
      // is not tried again through the command line.
      if (doc && doc->value("contract", Json()) == Json(kLocalReadContract)) {
        answer = read_activity_answer(got.answer.ok, got.answer.text, "");
        answered = true;
      }
    }
    if (!answered) {
      // The id, time and kinds passed the checks above: no blank and nothing
      // a shell reads specially, so the line needs no quoting.
      std::string line = "ondrel activity list --json --session " + id + " --limit " + limit;
      if (since) line += " --since " + *since;
      for (const auto& k : kinds) line += " --kind " + k;
      auto run = run_ondrel_shell_line(line, cwd_or_home(cwd));
      if (!run) answer = failure(run.error());
      else answer = read_activity_answer(run->success, run->stdout_bytes, run->stderr_bytes);
    }
  } else {
    if (auto problem = run_cli_read_on_host(host_files, host, cwd)) {
      answer = failure(std::move(*problem));
    } else {
      auto run = host_ondrel_cli(host_files, *host, cwd, activity_cli_args(id, kActivityLimit), "");
      if (!run) answer = failure(run.error().sentence);
      else answer = read_activity_answer(run->code == 0, process::utf8_lossy(run->out), run->err);
    }
    // The host's arguments carry neither since nor kinds. With kinds {"error"} this is false,
    // telling the caller the events are unfiltered; with no filters there was nothing to apply, so
    // it is true.
    filtered = !since && kinds.empty();
  }
  finish(answer, host, filtered, id);
  return answer;
}

}  // namespace ondrel::session_data
