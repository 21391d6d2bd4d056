#include "features/queen/refusal_log.hpp"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "base/log.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex mu;
  std::optional<fs::path> folder;
  LogbookAppend append;
};

LogState& state() {
  static LogState s;
  return s;
}

std::optional<uint32_t> leading_pid(std::string_view text) {
  if (!text.starts_with("pid ")) return std::nullopt;
  text.remove_prefix(4);
  text = text.substr(0, text.find(' '));
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Appends the entry; without a logbook it goes to standard error.
void write_entry(const std::optional<fs::path>& folder, const LogbookAppend& append, const Json& event,
                 const char* label) {
  if (!folder || !append) {
    log_line(label, "%s", json::dump(event).c_str());
    return;
  }
  if (auto r = append(*folder, event); !r) log_line("logbook", "%s", r.error().c_str());
}

}  // namespace

Json caller_record_json(const CallerRecord& r) {
  return Json{{"session", r.session},
              {"kind", caller_kind_text(r.kind)},
              {"pid", r.pid ? Json(*r.pid) : Json(nullptr)},
              {"pid_source", r.pid_source}};
}

std::string pid_text(const CallerRecord& r) {
  if (!r.pid) return "pid unknown";
  return "pid " + std::to_string(*r.pid) + " (" + r.pid_source + ")";
}

Json refusal_event(std::string_view tool, std::string_view named_session, const std::optional<KnownCaller>& caller,
                   std::string_view pid, std::string_view summary) {
  Json e = Json::object();
  auto number = leading_pid(pid);
  e["pid"] = number ? Json(*number) : Json(nullptr);
  e["kind"] = "cloud.refused";
  e["tool"] = std::string(tool);
  if (caller && caller->kind == CallerKind::lead) e["by"] = "Lead";
  else
    e["by"] = std::string(caller ? caller_kind_text(caller->kind) : "unknown caller") + " \u00b7 " + std::string(pid);
  e["summary"] = std::string(summary);
  if (caller && !caller->session.empty()) e["key"] = caller->session;
  if (!named_session.empty()) e["session"] = std::string(named_session);
  return e;
}

void init_refusal_log(const fs::path& data_dir, const fs::path& logbook_dir) {
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.folder) s.folder = logbook_dir;
  }
  std::error_code ec;
  fs::remove(data_dir / "cloud-callers.json", ec);
}

void set_logbook_append(LogbookAppend append) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.append = std::move(append);
}

void reset_refusal_log_for_tests() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.folder.reset();
  s.append = nullptr;
}

void log_refused_call(std::string_view tool, std::string_view named_session, const std::optional<KnownCaller>& caller,
                      std::string_view pid, std::string_view summary) {
  log_app_event(refusal_event(tool, named_session, caller, pid, summary), "cloud tool refused");
}

void log_app_event(const Json& event, const char* label) {
  auto& s = state();
  std::optional<fs::path> folder;
  LogbookAppend append;
  {
    std::lock_guard lk(s.mu);
    folder = s.folder;
    append = s.append;
  }
  write_entry(folder, append, event, label);
}

}  // namespace ondrel
