/*
 * Builds the health report from two runs of the companion program and keeps the last one in a
 * mutex-guarded slot. health_report answers from the slot when it can; otherwise it takes the run
 * lock, looks again, runs both doctor commands side by side and hands their documents to
 * assemble_report. That function relies on doctor_summary and integration_entries and touches no
 * shared state itself. The slot's lock may be taken while the run lock is held, never the reverse,
 * and it is free during the runs, so stored_report need not wait for a build.
 */
#include "features/hygiene/health_report.hpp"

#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "features/attach/claude_json.hpp"
#include "features/attach/settings_scan.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hygiene/findings.hpp"

namespace ondrel::hygiene {

namespace {

struct Stored {
  HealthReport report;
  // When the report was stored, on the steady clock, so wall-clock changes do not alter its age;
  // the report's own checked_at is wall time.
  SteadyTime at;
};

std::mutex g_cache_mu;  // held only while the slot is read or replaced
std::optional<Stored> g_cache;
std::mutex g_run_mu;  // held by the build in progress

std::optional<bool> report_flag(const Json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A non-negative integer member.
std::optional<uint64_t> count_of(const Json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// A failing "Claude Code instructions" check that the registered MCP server
// makes moot.
bool left_out(const Json& check, bool mcp_registered) {
  // Only an explicit ok of false can be left out; a check without the flag stays in the counts.
  if (!mcp_registered || report_flag(check, "ok") != false) return false;
  auto it = check.find("name");
  if (it == check.end() || !it->is_string()) return false;
  return text::trim_start(it->get_ref<const std::string&>()).starts_with("Claude Code instructions");
}

// Both runs are read whole: their time limits bound them.
std::optional<Json> run_json(std::vector<std::string> args, std::chrono::seconds limit) {
  auto a = run_ondrel_json(args, limit, std::nullopt);
  if (!a || !a->ok) return std::nullopt;
  return std::move(a->value);
}

uint64_t wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool mcp_registered_now() { return read_json_cached_by_mtime(claude_json_path())->user.contains("ondrel"); }

}  // namespace

std::optional<DoctorSummary> doctor_summary(const Json& doctor, bool mcp_registered) {
  if (!doctor.is_object()) return std::nullopt;
  auto checks = doctor.find("checks");
  if (checks != doctor.end() && checks->is_array() && !checks->empty()) {
    uint64_t total = 0;
    std::vector<Finding> attention;
    for (const auto& check : *checks) {
      if (check.is_object() && left_out(check, mcp_registered)) continue;
      const bool attend = needs_attention(check);
      const bool unscored = report_flag(check, "scored") == false || report_flag(check, "optional") == true;
      // An unscored check enters the total only when it needs attention, so each entry in the
      // attention list has added one and total - need cannot wrap. Two passing checks, one failing
      // and one optional give total 3, need 1, passed 2.
      total += unscored ? (attend ? 1 : 0) : 1;
      if (attend)
        if (auto f = finding_from_check(check)) attention.push_back(std::move(*f));
    }
    const uint64_t need = attention.size();
    return DoctorSummary{total - need, total, need, std::move(attention), total};
  }
  auto total = count_of(doctor, "total");
  // Reached when the checks list is absent, empty or not an array; then a total is the one count
  // that must be present.
  if (!total) return std::nullopt;
  return DoctorSummary{count_of(doctor, "passed"), *total, count_of(doctor, "needs_attention").value_or(0), {}, 0};
}

std::optional<std::vector<Integration>> integration_entries(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto list = doc.find("integrations");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  std::vector<Integration> out;
  for (const auto& e : *list) {
    // Also rejects elements that are not objects, so the lookups below work on an object.
    if (report_flag(e, "detected") != true) continue;
    Integration entry;
    auto name = e.find("name");
    entry.name = name != e.end() && name->is_string() ? name->get<std::string>() : "Unknown";
    entry.ok = report_flag(e, "ok").value_or(false);
    entry.in_app = name != e.end() && name->is_string() && text::trim(entry.name) == "Claude Code";
    if (auto cs = e.find("checks"); cs != e.end() && cs->is_array())
      for (const auto& c : *cs) {
        auto cn = c.is_object() ? c.find("name") : c.end();
        entry.checks.push_back({c.is_object() && cn != c.end() && cn->is_string() ? cn->get<std::string>() : "",
                                report_flag(c, "ok").value_or(false)});
      }
    out.push_back(std::move(entry));
  }
  return out;
}

HealthReport assemble_report(const HealthInputs& in, uint64_t checked_at_ms) {
  std::optional<bool> located;
  auto is_located = [&] {
    // Asked at most once per report, and not at all when both documents are usable.
    if (!located) located = in.located ? in.located() : false;
    return *located;
  };
  HealthReport r;
  r.checked_at = checked_at_ms;
  if (in.doctor && in.doctor->is_object())
    if (auto v = in.doctor->find("version"); v != in.doctor->end() && v->is_string()) r.version = v->get<std::string>();
  r.doctor = in.doctor ? doctor_summary(*in.doctor, in.mcp_registered) : std::nullopt;
  if (!r.doctor) r.doctor_error = is_located() ? kNoDoctorAnswer : kNotOnPath;
  r.integrations = in.integrations ? integration_entries(*in.integrations) : std::nullopt;
  // When both documents are missing and the program cannot be located, kNotOnPath in doctor_error
  // is the only message.
  if (!r.integrations && is_located()) r.integrations_error = kNoIntegrations;
  return r;
}

std::optional<HealthReport> cached_report(std::optional<SteadyTime> earliest, SteadyTime now) {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return std::nullopt;
  if (earliest) {
    // Age is ignored here: a caller that waited for a build accepts its result.
    if (g_cache->at >= *earliest) return g_cache->report;
    return std::nullopt;
  }
  // A report aged exactly 600 s is already stale.
  if (now - g_cache->at < kReportFresh) return g_cache->report;
  return std::nullopt;
}

std::optional<HealthReport> stored_report() {
  std::lock_guard lk(g_cache_mu);
  if (!g_cache) return std::nullopt;
  return g_cache->report;
}

std::expected<HealthReport, std::string> health_report(bool force) {
  // Taken before waiting for the run lock. A forced call at second 10 that waits for a build
  // stored at second 50 finds 50 >= 10 and returns that report without a run of its own.
  const SteadyTime start = std::chrono::steady_clock::now();
  if (!force)
    if (auto r = cached_report(std::nullopt)) return *r;
  std::lock_guard run(g_run_mu);
  if (auto r = cached_report(start)) return *r;
  if (!force)
    if (auto r = cached_report(std::nullopt)) return *r;

  // Declared before the thread that writes into it: locals are destroyed in reverse order, so the
  // thread is joined while this still exists.
  HealthInputs in;
  // Joined on every way out, a failure of the integrations run included.
  std::jthread doctor;
  try {
    doctor = std::jthread([&in] {
      try {
        // An exception leaving the thread's function would end the process, hence the catch-all
        // around this run.
        in.doctor = run_json({"doctor", "--json"}, kDoctorLimit);
      } catch (...) {
        // A doctor run that ends without an answer counts as none.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  in.integrations = run_json({"doctor", "integrations", "--json"}, kIntegrationsLimit);
  // The thread writes in.doctor, so it must have finished before the report is assembled from it.
  doctor.join();
  in.mcp_registered = mcp_registered_now();
  in.located = [] { return locate_ondrel_program().has_value(); };
  HealthReport report = assemble_report(in, wall_ms());
  {
    std::lock_guard lk(g_cache_mu);
    g_cache = Stored{report, std::chrono::steady_clock::now()};
  }
  return report;
}

void forget_report() {
  std::lock_guard lk(g_cache_mu);
  // stored_report answers none from here until a build fills the slot again.
  g_cache.reset();
}

void store_report_for_tests(HealthReport report, SteadyTime at) {
  std::lock_guard lk(g_cache_mu);
  // A chosen instant lets a test age the report without waiting.
  g_cache = Stored{std::move(report), at};
}

}  // namespace ondrel::hygiene
