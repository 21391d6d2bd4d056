// A host start's checks before it, in one request: the session's role as
// the registry holds it now and, when nothing the page knows can still
// refuse the start, the session's name told to its agent and the host's
// copy of its folder brought up to origin, waited for at most 4 s.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"
#include "records/role_records.hpp"

namespace ondrel {

// What the page knows of the start. `ondrel_models`: the models Ondrel
// offers as the page sees them now (a role without its own source on one
// of them does not start on a host); `gate_open`: the balance gate lets a
// start without its role's own source through at once; `held`: the page
// refuses the start whatever its role. `rcwd`: the folder to freshen, if
// any; `worktree_role`: the role a writing worker's own worktree is asked
// for, whose freshen waits for that worktree while rights are enforced.
struct HostStartAsk {
  std::string id;
  std::string name;
  std::string alias;
  std::optional<std::string> role;
  std::optional<std::string> rcwd;
  std::optional<std::string> worktree_role;
  std::vector<std::string> ondrel_models;
  bool gate_open = false;
  bool held = false;
};

// The answer. `held`: nothing was named or freshened, as the page's own
// checks may still refuse the start; `freshen_later`: the session was
// named, and the copy is freshened once the worker's worktree is known.
struct HostStartChecked {
  std::optional<Role> role;
  bool held = false;
  bool freshen_later = false;

  static constexpr std::string_view record_name = "HostStartChecked";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("role", &HostStartChecked::role), field("held", &HostStartChecked::held),
                      field("freshenLater", &HostStartChecked::freshen_later)};
  }
};

// What the checks reach: the registry, the name table, the host.
struct HostStartRoads {
  std::function<RoleRegistry()> registry;
  std::function<void(std::string_view id, std::string_view name)> name;
  std::function<std::expected<std::string, std::string>(const std::string& alias, const std::string& rcwd)> freshen;
  // How long the answer waits for the freshen; it goes on after that.
  std::chrono::milliseconds bound{4000};
};

// The role a session starts in: the trimmed name as an id, else the id an
// earlier version gave the role of that name; none for an empty name.
std::optional<Role> host_start_role(const RoleRegistry& registry, std::string_view name);

HostStartChecked host_start_check_run(const HostStartAsk& ask, const HostStartRoads& roads);

}  // namespace ondrel
