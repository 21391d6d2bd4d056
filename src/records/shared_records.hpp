// JSON forms of records that other features answer with; keys are written in
// a fixed order, the owning feature decides the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

struct RemoteLinkState {
  bool up = false;
  bool reconnecting = false;
  std::optional<std::string> error;
  int64_t since_ms = 0;
  std::optional<int64_t> rtt_ms;
  std::optional<std::string> home;
  Json to_json() const;
};

struct AgentStartAnswer {
  int32_t pid = 0;
  std::optional<std::string> agent_session_id;
  Json to_json() const;
};

struct AttachItem {
  bool on = false;
  std::string value;
  std::string why;
  bool retry = false;
  Json to_json() const;
};

struct OndrelAttachAnswer {
  std::string agent;
  Json mode;  // the attach mode, as its owner writes it
  std::string mode_why;
  std::string session_id;
  AttachItem mcp, hooks, governor, proxy;
  Json calls;  // written by its owner's own writer
  std::optional<std::string> drift;
  Json to_json() const;
};

}  // namespace ondrel
