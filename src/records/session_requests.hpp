// The interface's view of sessions as commands of the core ask for it:
// token accounting, transcripts carried by a move, the quiet-session check,
// the janitor's live agents and the facts behind a secret request. Read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

struct SessionIn {
  std::string key;
  std::string name;
  std::optional<std::string> role;  // "queen" for the orchestrator
  std::optional<std::string> spawned_by;
  std::string cwd;
  std::string id;                   // the agent's conversation id
  std::optional<std::string> host;  // none: this computer

  static constexpr std::string_view record_name = "SessionIn";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    return std::tuple{required("key", &SessionIn::key), required("name", &SessionIn::name),
                      field("role", &SessionIn::role),  field("spawned_by", &SessionIn::spawned_by),
                      required("cwd", &SessionIn::cwd), required("id", &SessionIn::id),
                      field("host", &SessionIn::host)};
  }
};

// One transcript carried along by a move to a host.
struct Tx {
  std::string cwd;
  std::string rcwd;
  std::string claude_id;

  static constexpr std::string_view record_name = "Tx";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("cwd", &Tx::cwd), required("rcwd", &Tx::rcwd), required("claude_id", &Tx::claude_id)};
  }
};

struct Candidate {
  std::string id;
  std::optional<std::string> companion;

  static constexpr std::string_view record_name = "Candidate";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &Candidate::id), field("companion", &Candidate::companion)};
  }
};

// One live agent.
struct Use {
  std::optional<std::string> host;
  std::optional<std::string> role;
  std::optional<std::string> session;

  static constexpr std::string_view record_name = "Use";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("host", &Use::host), field("role", &Use::role), field("session", &Use::session)};
  }
};

// One machine (none: this computer) and its live agents.
struct MachineKeep {
  std::optional<std::string> machine;
  std::vector<Use> keep;

  static constexpr std::string_view record_name = "MachineKeep";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("machine", &MachineKeep::machine), field("keep", &MachineKeep::keep)};
  }
};

// The interface's answer to "secret-check".
struct Facts {
  std::string label;
  std::string project;
  std::string host;
  bool trusted = false;
  std::vector<std::string> gone;

  static constexpr std::string_view record_name = "Facts";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("label", &Facts::label), field("project", &Facts::project), field("host", &Facts::host),
                      field("trusted", &Facts::trusted), field("gone", &Facts::gone)};
  }
};

}  // namespace ondrel
