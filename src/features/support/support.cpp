#include "features/support/support.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "features/desktop/open_links.hpp"
#include "base/text.hpp"

#ifndef ONDREL_CRASH_ENDPOINT
#define ONDREL_CRASH_ENDPOINT "https://cloud.ondrel.dev/api/v1/crash-reports"
#endif
#ifndef ONDREL_SUPPORT_ADDRESS
#define ONDREL_SUPPORT_ADDRESS "support@ondrel.dev"
#endif

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
fs::path g_data;
std::atomic<uint64_t> g_sent{0};

fs::path data_dir() {
  std::lock_guard lk(g_mu);
  return g_data;
}

bool has_unicode_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<std::string> env_override(const char* name) {
  return text::env_text(name);
}

}  // namespace

std::string_view default_crash_endpoint() { return ONDREL_CRASH_ENDPOINT; }

void set_support_data_dir(const fs::path& data) {
  std::lock_guard lk(g_mu);
  if (g_data.empty()) g_data = data;
}

uint64_t crash_send_count() { return g_sent.load(); }

CrashConfig read_crash_config() {
  CrashConfig c;
  fs::path data = data_dir();
  if (data.empty()) return c;
  std::ifstream in(data / "crash-reports.json", std::ios::binary);
  if (!in) return c;
  std::stringstream ss;
  ss << in.rdbuf();
  // A wrong type, a repeated key or anything after the object: defaults.
  auto r = read_record_text<CrashConfig>(ss.str());
  if (!r || !json::parse(ss.str()).value_or(Json()).is_object()) return c;
  return *r;
}

std::optional<std::string> crash_endpoint(const std::optional<std::string>& stored,
                                          const std::optional<std::string>& override_value) {
  std::string winner;
  if (override_value && !blank(*override_value)) winner = *override_value;
  else if (stored && !blank(*stored)) winner = *stored;
  else winner = std::string(default_crash_endpoint());
  winner = std::string(text::trim(winner));
  if (winner.starts_with("https://") && winner.size() > 8 && !has_unicode_space(winner)) return winner;
  if (winner.size() > 16) {
    for (std::string_view local : {"http://127.0.0.1", "http://localhost"}) {
      if (winner.starts_with(local) && winner.size() > local.size() &&
          (winner[local.size()] == ':' || winner[local.size()] == '/'))
        return winner;
    }
  }
  return std::nullopt;
}

std::string support_address() {
  if (auto v = env_override("ONDREL_SUPPORT_ADDRESS");
      v && !blank(*v) && v->find('@') != std::string::npos && !has_unicode_space(*v))
    return *v;
  return ONDREL_SUPPORT_ADDRESS;
}

Json crash_status() {
  CrashConfig c = read_crash_config();
  auto address = crash_endpoint(c.endpoint, env_override("ONDREL_CRASH_REPORT_ENDPOINT"));
  bool current = c.consent >= kCrashConsentVersion;
  Json j = Json::object();
  j["enabled"] = c.enabled && current;
  j["endpoint"] = address ? Json(*address) : Json(nullptr);
  if (!address) j["destination"] = nullptr;
  else if (*address == default_crash_endpoint()) j["destination"] = "Ondrel, hosted in Switzerland";
  else j["destination"] = *address;
  j["reconfirm"] = c.enabled && !current;
  j["release_build"] = true;
  j["decided_at"] = c.decided_at ? Json(*c.decided_at) : Json(nullptr);
  j["sent"] = crash_send_count();
  j["support"] = support_address();
  return j;
}

std::string format_utc_timestamp(int64_t seconds, uint32_t fraction) {
  std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, fraction % 1000000u);
  return buf;
}

std::expected<Json, std::string> set_crash_reports(bool enabled) {
  fs::path data = data_dir();
  if (data.empty()) return std::unexpected("The app's data folder is not ready yet.");
  CrashConfig c = read_crash_config();
  CrashConfig next{enabled, c.endpoint, format_utc_timestamp(static_cast<int64_t>(std::time(nullptr)), 0),
                   kCrashConsentVersion};
  std::string text = json::dump(write_record(next), 2) + "\n";
  fs::path tmp = data / "crash-reports.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) {
      int err = errno;
      return std::unexpected(std::string(std::strerror(err ? err : EIO)));
    }
  }
  std::error_code ec;
  fs::rename(tmp, data / "crash-reports.json", ec);
  if (ec) return std::unexpected(ec.message());
  if (!enabled) fs::remove(data / "crash-pending.json", ec);
  return crash_status();
}

}  // namespace ondrel
