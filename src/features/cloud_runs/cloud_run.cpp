/*
 * Starts runs in the cloud through the companion tool and reads their status, list and events.
 * Each request is checked and turned into command words, then goes through cloud_run_answer, which
 * asks whether the tool offers runs, runs it and hands both output streams to read_run_output.
 * That function gives either the tool's document with "ok" true or an error answer with a code and
 * a sentence. Nothing is remembered between calls, so a run is addressed by its id each time.
 */
#include "features/cloud_runs/cloud_run.hpp"

#include <cmath>
#include <filesystem>

#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud_runs/run_caps.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::cloud_runs {

namespace {

// Counted in bytes, after the task has been trimmed.
constexpr size_t kTaskLimit = 65536;

// The first line of `text` that is not blank, trimmed.
std::optional<std::string> first_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto t = text::trim(line); !t.empty()) return std::string(t);
    // Leaves before npos + 1 wraps to 0 and restarts the search.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Null stands for a price that is missing, not a number, negative or not finite, so a reader never
// meets a number below zero.
Json price_number(const Json& details, const char* key) {
  auto it = details.find(key);
  if (it == details.end() || !it->is_number()) return nullptr;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return nullptr;
  return v;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The "cmp_" prefix selects the id form, which allows capitals and underscores and needs at least
// one character after the prefix: "cmp_A1" passes, "cmp_" does not. Anything else must be a
// lowercase name of at most 32 characters without a leading dash, so "build-2" passes and "Build"
// does not.
bool is_computer(std::string_view c) {
  if (c.size() >= 4 && c.starts_with("cmp_")) {
    if (c.size() > 64 || c.size() < 5) return false;
    for (char ch : c.substr(4))
      if (!id_char(ch)) return false;
    return true;
  }
  if (c.empty() || c.size() > 32 || c[0] == '-') return false;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  return true;
}

}  // namespace

Json run_error_answer(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"code", code}, {"error", message}};
}

// All four members are present whatever the answer holds. One that is missing or unusable, such as
// a billing other than "billed" or "free", stays null.
Json confirmation_details(const Json& answer) {
  Json out{{"billing", nullptr}, {"usd_per_hour", nullptr}, {"free_hours_left", nullptr}, {"balance_usd", nullptr}};
  const Json* details = nullptr;
  if (answer.is_object())
    if (auto e = answer.find("error"); e != answer.end() && e->is_object())
      if (auto d = e->find("details"); d != e->end() && d->is_object()) details = &*d;
  if (!details) return out;
  if (auto b = details->find("billing"); b != details->end() && b->is_string())
    if (auto v = b->get<std::string>(); v == "billed" || v == "free") out["billing"] = v;
  for (const char* key : {"usd_per_hour", "free_hours_left", "balance_usd"}) out[key] = price_number(*details, key);
  return out;
}

// Standard output is searched first, and standard error only when it held no object. An object of
// the wanted kind is a success; one that reads as an error keeps its own code.
Json read_run_output(std::string_view kind, const std::expected<CliOutput, Failure>& out) {
  if (!out)
    return run_error_answer(is_cli_missing_error(out.error().sentence) ? "not_installed" : "failed",
                            clip_one_line(out.error().sentence, 240));
  // What was kept of a stream cut at the cap cannot be read as the answer.
  const auto cut = [] { return run_error_answer("failed", std::string(kCutAnswer)); };
  if (out->stdout_cut) return cut();
  auto object = json_object_in_output(out->stdout_bytes);
  if (!object) {
    // A cut standard error matters only here: when standard output already gave an object, the cut
    // is ignored.
    if (out->stderr_cut) return cut();
    object = json_object_in_output(out->stderr_bytes);
  }
  if (object) {
    if (auto k = object->find("kind"); k != object->end() && k->is_string() && k->get<std::string>() == kind) {
      (*object)["ok"] = true;
      return *object;
    }
    if (auto e = cli_error_from_answer(*object)) {
      Json a = run_error_answer(e->code, e->message);
      // Only this code carries details, the prices a person needs before agreeing.
      if (e->code == "confirmation_required") a["details"] = confirmation_details(*object);
      return a;
    }
  }
  // Reached without an object, or with one that is neither the wanted kind nor an error. Standard
  // error is preferred for the sentence, then standard output.
  std::string message =
      first_line(out->stderr_bytes).value_or(first_line(out->stdout_bytes).value_or("Ondrel did not answer."));
  return run_error_answer("failed", clip_one_line(message, 240));
}

Json cloud_run_answer(std::string_view kind, const std::vector<std::string>& args, const std::string& folder,
                      const std::optional<std::string>& input, std::chrono::seconds limit) {
  if (!cli_offers_run_verb(read_ondrel_capabilities()))
    return run_error_answer("unsupported", "This Ondrel does not offer runs in the cloud.");
  return read_run_output(kind, run_ondrel_cli(args, folder, input, limit));
}

// The task is only checked here; it does not appear among the words, where "-" stands in its
// place. For agent "codex" with access "own" and nothing else the result is: run --cloud - --json
// --detach --model-access own --agent codex.
std::expected<std::vector<std::string>, Json> start_words(const std::string& cwd, const std::string& task,
                                                          const std::string& agent, const std::string& access,
                                                          const std::optional<std::string>& computer, bool yes) {
  auto refuse = [](const std::string& sentence) {
    return std::unexpected(run_error_answer("invalid_argument", sentence));
  };
  // With an error code passed, is_directory returns false on a failed lookup instead of throwing,
  // so an unreadable path gets the same refusal as a missing one.
  std::error_code ec;
  // A NUL would end the path early: "/tmp\0x" is no folder, not "/tmp".
  if (cwd.empty() || cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(cwd, ec))
    return refuse("The project folder was not found.");
  std::string_view text = text::trim(task);
  if (text.empty()) return refuse("The task is empty.");
  if (text.size() > kTaskLimit) return refuse("The task is longer than 64 KiB.");
  if (agent != "codex" && agent != "claude") return refuse("Unknown agent '" + clip_one_line(agent, 40) + "'.");
  if (access != "own" && access != "balance")
    return refuse("Unknown model access '" + clip_one_line(access, 40) + "'.");
  std::vector<std::string> words{"run",  "--cloud", "-",  "--json", "--detach", "--model-access",
                                 access, "--agent", agent};
  // A computer that is blank after trimming counts as not given, and the option is left out.
  if (computer) {
    std::string c(text::trim(*computer));
    if (!c.empty()) {
      if (!is_computer(c)) return refuse("That is not a computer's name.");
      words.insert(words.end(), {"--computer", c});
    }
  }
  if (yes) words.push_back("--yes");
  return words;
}

// Sends the task trimmed, the same text start_words measured against the limit. The tool runs in
// the project folder, unlike the other requests, which use the home folder.
Json start_cloud_run(const std::string& cwd, const std::string& task, const std::string& agent,
                     const std::string& access, const std::optional<std::string>& computer, bool yes) {
  auto words = start_words(cwd, task, agent, access, computer, yes);
  if (!words) return words.error();
  // The task goes on standard input only, never on the command line.
  return cloud_run_answer("run.ack", *words, cwd, std::string(text::trim(task)), std::chrono::seconds(600));
}

// Four characters of prefix and 16 lowercase hexadecimal digits make the 20; capitals are refused.
bool is_run_id(std::string_view text) {
  if (text.size() != 20 || !text.starts_with("run_")) return false;
  for (char c : text.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The id is checked before it becomes a command word. The answer must be a "run.status" document
// whichever verb is sent.
Json cloud_run_body(const std::string& verb, const std::string& id, std::chrono::seconds limit) {
  if (!is_run_id(id)) return run_error_answer("invalid_argument", "That is not a run's id.");
  return cloud_run_answer("run.status", {"run", verb, id, "--json"}, home_dir_or_root(), std::nullopt, limit);
}

Json cloud_run_list_body() {
  return cloud_run_answer("run.list", {"run", "list", "--json"}, home_dir_or_root(), std::nullopt,
                          std::chrono::seconds(60));
}

std::vector<std::string> events_words(const std::string& id, std::optional<uint64_t> since) {
  std::vector<std::string> words{"run", "events", id, "--json"};
  // A given 0 is still sent as "--since 0"; only an absent value leaves the option out.
  if (since) words.insert(words.end(), {"--since", std::to_string(*since)});
  words.insert(words.end(), {"--limit", "500"});
  return words;
}

Json cloud_run_events_body(const std::string& id, std::optional<uint64_t> since) {
  if (!is_run_id(id)) return run_error_answer("invalid_argument", "That is not a run's id.");
  return cloud_run_answer("run.events", events_words(id, since), home_dir_or_root(), std::nullopt,
                          std::chrono::seconds(60));
}

}  // namespace ondrel::cloud_runs
