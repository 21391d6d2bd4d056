/*
 * Turns an action name into one fixed command line, runs it and reduces the result to success or
 * one sentence. run_quiet_action leads the other functions in order: table lookup, service mark,
 * command, dropping of cached state, failure sentence. A name outside the table ends it before the
 * mark or the cached state is touched.
 */
#include "features/hygiene/quiet_actions.hpp"

#include <array>
#include <utility>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/companion/client/service.hpp"
#include "features/hygiene/service_status.hpp"

namespace ondrel::hygiene {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kQuiet{{
    {"service-start", "ondrel daemon start"},
    {"service-stop", "ondrel daemon stop"},
    {"service-enable", "ondrel daemon enable"},
    {"service-disable", "ondrel daemon disable"},
    {"proxy-start", "ondrel proxy start -d"},
    {"proxy-stop", "ondrel proxy stop"},
    {"secrets-on", "ondrel security secrets on"},
    {"telemetry-on", "ondrel telemetry on"},
    {"telemetry-off", "ondrel telemetry off"},
}};

constexpr size_t kFailureChars = 200;

// Blank lines are skipped, so "\r\n  \nno daemon\r\n" gives "no daemon"; empty or all-blank text
// gives none.
std::optional<std::string> first_text_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = text::trim(line); !t.empty()) return std::string(t);
    // The last line has no line feed. Without this break, npos + 1 would wrap to 0 and the scan
    // would start over from the first line without end.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> quiet_command_for(std::string_view action) {
  for (const auto& [name, line] : kQuiet)
    if (name == action) return std::string(line);
  return std::nullopt;
}

void apply_service_action(std::string_view action) {
  if (action == "service-stop" || action == "service-disable") set_service_quiet(true);
  if (action == "service-start" || action == "service-enable") set_service_quiet(false);
}

std::string quiet_failure_text(const CliOutput& out) {
  auto line = first_text_line(out.stderr_bytes);
  if (!line) line = first_text_line(out.stdout_bytes);
  if (!line) return "Ondrel refused it.";
  return text::first_chars(*line, kFailureChars);
}

std::expected<void, std::string> run_quiet_action(std::string_view action) {
  auto line = quiet_command_for(action);
  if (!line) return std::unexpected(std::string(action) + " is not an action the app runs.");
  // The mark is changed before the command runs, so it already holds while the service stops or
  // starts.
  apply_service_action(action);
  auto run = run_ondrel_shell_line(*line, home_dir_or_root());
  // Dropped before the outcome is looked at, so both failure returns below leave no old state
  // behind either.
  forget_ondrel_state();
  if (!run) return std::unexpected(run.error());
  if (run->success) return {};
  return std::unexpected(quiet_failure_text(*run));
}

}  // namespace ondrel::hygiene
