// The ACP feature's start-up: what its sessions tell the rest of the
// application, and its driver in the list of agent drivers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "features/acp/acp_driver.hpp"
#include "features/acp/queen_rules.hpp"

namespace ondrel::acp {

struct StartOptions {
  // Told when a session ends, asked for or by itself.
  std::function<void(const std::string& ws_session)> session_ended;
  // The Orchestrator's own rules for her conversations.
  QueenRules queen_rules;
  // The sessions' events for the page.
  EventSink events;
  // An ended agent's process loses the caller tokens it was given.
  std::function<void(const std::string& ws_session, uint32_t pid)> revoke_process_tokens;
};

// Installs the options and registers the ACP driver; runs once.
void start(StartOptions options);

}  // namespace ondrel::acp
