// The `gateway-key` command-line mode: Claude Code's key helper for a
// session on the Ondrel balance. It asks the companion tool for a fresh key
// each time and prints only the key; a refusal is kept in the refusal file
// it is handed, so the application does not ask again at every start.
#include <cstdio>
#include <string>
#include <vector>

#include "app_api/modes.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/access/gateway_key.hpp"
#include "features/access/gateway_state.hpp"

namespace ondrel {

namespace {

// An absolute path whose last component is the refusal file's name.
bool is_refusal_path(const std::string& p) {
  if (!text::is_valid_utf8(p) || !p.starts_with("/")) return false;
  return p.substr(p.rfind('/') + 1) == "gateway-refusal.json";
}

}  // namespace

int mode_gateway_key(const std::vector<std::string>& args) {
  const int64_t now_us = wall_clock_us();
  // Claude Code runs this helper inside the session it was started in from
  // the login environment: probing the login shell again would cost more
  // than the whole request.
  (void)adopt_own_env_as_login_env();
  ParsedGatewayAnswer parsed{gateway_failed_answer(), {}};
  if (auto out = run_gateway_key_request()) parsed = parse_gateway_key_answer(*out, now_us);
  if (!args.empty() && is_refusal_path(args[0])) write_refusal_file(args[0], parsed.answer, now_us);
  if (parsed.key) {
    std::string line = parsed.key->key + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::optional<std::string> state;
  if (parsed.answer.contains("state") && parsed.answer["state"].is_string())
    state = parsed.answer["state"].get<std::string>();
  std::string line = gateway_refusal_message(state) + ". Start a new session: it uses your own subscription.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace ondrel
