// Crash-report consent and status, writing to support, the guide for agents
// (also the `agent-help` mode), and the savings month report and its export.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "app_api/modes.hpp"
#include "base/failure.hpp"
#include "features/desktop/open_links.hpp"
#include "features/support/agent_help.hpp"
#include "features/support/crash.hpp"
#include "features/support/savings.hpp"
#include "features/support/support.hpp"

namespace ondrel {

namespace {

// The guide for agents, and how an agent reads it itself.
struct AgentHelpAnswer {
  std::string version, text;
  std::optional<std::string> path;  // the person's own guide, none when there is none
  std::string command;

  static constexpr std::string_view record_name = "AgentHelpAnswer";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using A = AgentHelpAnswer;
    return std::tuple{required("version", &A::version), required("text", &A::text), required("path", &A::path),
                      required("command", &A::command)};
  }
};

void register_support_commands(Dispatcher& d) {
  d.sync("crash_reports_status", {},
         [](AppState& s) -> std::expected<CrashStatus, Failure> { return crash_status_of(s.data_dir); });
  d.sync("crash_reports_set", {"enabled"}, [](AppState& s, bool enabled) -> std::expected<CrashStatus, Failure> {
    return TRY(choose_crash_reports(s.data_dir, enabled));
  });
  d.sync("support_mail", {}, []() -> NullAnswer {
    std::string link = "mailto:" + support_address() +
                       "?subject=" + encode_mail_subject("Ondrel " + std::string(ONDREL_VERSION));
    TRY(spawn_xdg_open(process::Command::argv("xdg-open", {link})));
    return nullptr;
  });
  d.async("crash_report_send", {"report"}, [](CrashIn report) -> std::expected<CrashSendAnswer, Failure> {
    try {
      return Runtime::global().block_on([&] { return send_crash_report(report, ONDREL_VERSION); });
    } catch (...) {
      return CrashSent::off;
    }
  });
  // A wrong month or date is an answer with ok false, never a rejection; so
  // is a computation that failed on its way (it must not read as "nothing
  // saved").
  d.async("savings_month", {"month", "today"},
          [](std::string month, std::string today) -> std::expected<SavingsReport, Failure> {
            try {
              return savings_answer(Runtime::global().block_on([&] { return savings_month_report(month, today); }));
            } catch (const std::exception& e) {
              return savings_error_report(month,
                                          std::string("The savings figures could not be read: ") + e.what() + ".");
            } catch (...) {
              return savings_error_report(month, "The savings figures could not be read.");
            }
          });
  d.async("savings_export", {"month", "today"},
          [](std::string month, std::string today) -> std::expected<std::string, Failure> {
            return TRY(Runtime::global().block_on([&] { return savings_export_body(month, today); }));
          });
  d.sync("agent_help", {}, [](AppState& s) -> std::expected<AgentHelpAnswer, Failure> {
    const std::string binary = agent_help_binary();
    std::error_code ec;
    const auto file = s.data_dir / "agent-help.md";
    AgentHelpAnswer out{ONDREL_VERSION, build_agent_help(s.data_dir, binary), std::nullopt,
                        agent_help_quoted(binary) + " agent-help"};
    if (std::filesystem::is_regular_file(file, ec)) out.path = file.string();
    return out;
  });
}

}  // namespace

namespace support {

void register_commands(Dispatcher& d) { register_support_commands(d); }

}  // namespace support

int mode_agent_help() { return print_agent_help(); }

}  // namespace ondrel
