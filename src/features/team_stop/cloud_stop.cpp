/*
 * Builds the words for the tool's cloud stop command, runs it, and sorts the outcome into a few
 * typed answers. run_cloud_stop_command passes the result of run_tool to cloud_stop_answer, which
 * tells confirmed, step-up, refused and unreachable apart; team_stop_live_status does the same
 * with cloud_stop_status, which falls back to unknown. A step-up page reaches the caller only if
 * same_origin_url finds it on the given origin. Nothing is stored between calls.
 */
#include "features/team_stop/cloud_stop.hpp"

#include <chrono>
#include <cstdlib>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/team_stop/freeze.hpp"

namespace ondrel {

namespace {

constexpr auto kCloudStopLimit = std::chrono::seconds(25);

// A signed 5 passes; -1, 5.0 and the text "5" give none, so a negative value is not cast into a
// huge one.
std::optional<uint64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> clipped_or_null(const Json& obj, const char* key, size_t n) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return clip_text_trimmed(it->get<std::string>(), n);
}

std::optional<uint64_t> number_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return whole_number(*it);
}

// The first line of the error output that is not blank decides; later lines
// are never looked at.
std::optional<std::string> error_line(std::string_view err) {
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    std::string_view line = err.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = text::trim(line);
    if (!t.empty()) {
      std::string clipped = clip_text_trimmed(t, kWhyMax);
      if (clipped.empty()) return std::nullopt;
      return clipped;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// browser is true in three cases: the tool is missing, it is too old, or the cloud does not offer
// the stop.
CloudStopAnswer refused(const std::string& why, bool browser = false) {
  return CloudStopFailed{CloudFailed::refused, why, browser};
}
CloudStopAnswer unreachable(const std::string& why) { return CloudStopFailed{CloudFailed::unreachable, why, false}; }

bool is_unreachable_code(std::string_view code) {
  for (const char* c :
       {"unreachable", "unavailable", "network", "timeout", "offline", "network_error", "cloud_unreachable"})
    if (code == c) return true;
  return false;
}

// A run that could not be made returns as the error, while one that exited badly is a value with
// success false, because its output can still explain what happened.
CloudStopResult run_tool(const std::vector<std::string>& words) {
  const char* h = std::getenv("HOME");
  std::string home = h ? text::utf8_lossy(h) : std::string();
  auto run = TRY(run_ondrel_cli(words, home, std::nullopt, kCloudStopLimit));
  return CloudStopRun{text::utf8_lossy(run.stdout_bytes), text::utf8_lossy(run.stderr_bytes), run.success};
}

}  // namespace

std::vector<std::string> cloud_stop_args(const std::string& reason) {
  // Joined with "=" into one word, so a reason that begins with a dash is not taken for an option.
  return {"cloud", "stop", "--reason=" + reason, "--json"};
}

std::vector<std::string> cloud_release_args(const std::string& slug, const std::optional<std::string>& note) {
  std::vector<std::string> args{"cloud", "stop", "--release", "--confirm=" + slug};
  if (note && !note->empty()) args.push_back("--note=" + *note);
  args.push_back("--json");
  return args;
}

std::optional<std::string> clip_release_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string clipped = clip_one_line(*note, kStopReasonMax);
  if (clipped.empty()) return std::nullopt;
  return clipped;
}

LiveStopAnswer cloud_stop_status(const CloudStopResult& run) {
  if (!run || !run->success) return LiveStopUnknown{};
  auto obj = json_object_in_output(run->stdout_text);
  // A stopped field that is missing or not a boolean means unknown, not false: a reader must not
  // take a garbled answer for a running team.
  if (!obj || !obj->contains("stopped") || !(*obj)["stopped"].is_boolean()) return LiveStopUnknown{};
  LiveStop out;
  out.stopped = (*obj)["stopped"].get<bool>();
  out.since = clipped_or_null(*obj, "since", 200);
  out.by = clipped_or_null(*obj, "by", 200);
  out.reason = clipped_or_null(*obj, "reason", kStopReasonMax);
  out.generation = number_or_null(*obj, "generation");
  return out;
}

Json read_cloud_stop_status(const CloudStopResult& run) { return write_record(cloud_stop_status(run)); }

Json read_cloud_stop_answer(const CloudStopResult& run, const std::optional<std::string>& web) {
  return write_record(cloud_stop_answer(run, web));
}

CloudStopAnswer cloud_stop_answer(const CloudStopResult& run, const std::optional<std::string>& web) {
  if (!run) {
    // The runner's words tell a missing tool apart: its own "not found" on
    // the login PATH, and the system's "no such file" when the start fails.
    if (is_cli_missing_error(run.error().sentence)) return refused("Ondrel is not installed on this computer.", true);
    return unreachable("Ondrel did not answer.");
  }
  auto line = error_line(run->stderr_text);
  auto obj = json_object_in_output(run->stdout_text);
  // Without an object the exit status is not consulted: an old tool is known by its phrases, and
  // the rest counts as unreachable even after a good exit.
  if (!obj) {
    std::string lower = text::ascii_lower(run->stderr_text);
    for (const char* p : {"unrecognized subcommand", "unexpected argument", "unrecognized option"})
      if (lower.find(p) != std::string::npos) return refused("This Ondrel cannot stop the team yet: update it.", true);
    return unreachable(line.value_or("The cloud did not answer."));
  }
  const Json& o = *obj;
  const Json* error_obj = o.contains("error") && o["error"].is_object() ? &o["error"] : nullptr;
  std::string code;
  if (o.contains("code") && o["code"].is_string()) {
    code = o["code"].get<std::string>();
  } else if (error_obj && error_obj->contains("code") && (*error_obj)["code"].is_string()) {
    code = (*error_obj)["code"].get<std::string>();
  }
  // Comes before the confirmation test: an answer with step_up_url and a good exit would otherwise
  // pass as confirmed.
  if (o.contains("step_up_url") || code == "step_up_required") {
    // Without a known web address neither candidate passes, and the answer is a refusal rather
    // than an unchecked page.
    auto page = o.contains("step_up_url") ? same_origin_url(o["step_up_url"], web) : std::nullopt;
    if (!page && o.contains("url")) page = same_origin_url(o["url"], web);
    if (page) return CloudStopStepUp{CloudStepUp::step_up, *page};
    return refused("The cloud asked to confirm on a page outside its own address: not opened.");
  }
  // A missing field is not a false one: {"stopped": true} with a good exit still confirms.
  bool ok_false = o.contains("ok") && o["ok"] == Json(false);
  bool released_false = o.contains("released") && o["released"] == Json(false);
  // Only an error object blocks confirmation: an error text with a good
  // exit and nothing else against it is the tool's note, not a refusal.
  if (!ok_false && !released_false && !error_obj && run->success) {
    return CloudStopConfirmed{CloudConfirmed::confirmed, clipped_or_null(o, "since", 200),
                              number_or_null(o, "generation")};
  }
  std::optional<std::string> message;
  if (o.contains("error") && o["error"].is_string()) {
    message = o["error"].get<std::string>();
  } else if (error_obj && error_obj->contains("message") && (*error_obj)["message"].is_string()) {
    message = (*error_obj)["message"].get<std::string>();
  }
  if (message) {
    *message = clip_text_trimmed(*message, kWhyMax);
    if (message->empty()) message.reset();
  }
  // The order is the document's message, then the first error line, then the fixed sentence below.
  if (!message) message = line;
  // "unavailable" is also an unreachable code, so this test goes first; after that one, a cloud
  // that lacks the stop would be reported as an outage.
  if (code == "not_offered" || (code == "unavailable" && message && says_not_available_here(*message)))
    return refused("This cloud does not offer the team stop here: use its page.", true);
  auto status = o.contains("status") ? whole_number(o["status"]) : std::nullopt;
  // A status of 503 is unreachable whatever the code, unless caught above, and 403 with an
  // unlisted code is a refusal.
  if ((status && *status >= 500) || is_unreachable_code(code))
    return unreachable(message.value_or("The cloud did not answer."));
  return refused(message.value_or("The cloud did not take the stop."));
}

// Gives scheme and lowercased host for comparison. A port belongs to the host text, so ports must
// match as written, and an uppercase scheme gives none.
std::optional<std::string> https_origin(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  std::string_view rest = address.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  // In an address the part before "@" is user information and the host follows it, so text that
  // looks like the known host could stand in front of a different one.
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < host.size();) {
    char32_t c = text::next_code_point(host, i);
    if (text::is_unicode_space(c)) return std::nullopt;
  }
  return std::string(scheme) + text::ascii_lower(host);
}

// Compares origins whole, so a host that merely begins with the known one does not match. The page
// itself is returned unchanged, with its path and query.
std::optional<std::string> same_origin_url(const Json& value, const std::optional<std::string>& web) {
  if (!value.is_string() || !web) return std::nullopt;
  const std::string& page = value.get_ref<const std::string&>();
  if (page.size() > kStepUpUrlMax) return std::nullopt;
  auto a = https_origin(*web), b = https_origin(page);
  if (!a || !b || *a != *b) return std::nullopt;
  return page;
}

bool says_not_available_here(std::string_view message) {
  return text::ascii_lower(message).find("not available on this cloud") != std::string::npos;
}

LiveStopAnswer team_stop_live_status() { return cloud_stop_status(run_tool({"cloud", "stop", "--status", "--json"})); }

CloudStopAnswer run_cloud_stop_command(const std::vector<std::string>& words, const std::optional<std::string>& web) {
  return cloud_stop_answer(run_tool(words), web);
}

}  // namespace ondrel
