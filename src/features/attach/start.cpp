#include "features/attach/start.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/attach/hook_files.hpp"
#include "features/attach/hook_settings.hpp"

namespace ondrel::attach {

namespace {

// Per-session hook files of earlier runs go after two weeks.
constexpr std::chrono::seconds kHookFileAge{1'209'600};

}  // namespace

std::expected<void, Failure> write_endpoint(const std::filesystem::path& data, uint16_t port,
                                            std::string_view agent_token) {
  return write_agent_endpoint(data, port, agent_token);
}

std::expected<void, Failure> start(const std::filesystem::path& data, uint16_t port, const std::string& hook_token) {
  remove_old_hook_files(data, kHookFileAge);
  TRY(install_hook_settings(data / "claude-hooks.json", port, hook_token, false));
  TRY(install_hook_settings(data / "queen-hooks.json", port, hook_token, true));
  return {};
}

void start_session_settings(std::shared_ptr<const AppState> state) {
  (void)start_named_thread("sess-settings", [state = std::move(state)] {
    if (auto w = write_session_settings(*state); !w) log_line("session settings", "%s", w.error().sentence.c_str());
  });
}

}  // namespace ondrel::attach
