// The roles registry, role briefs and the person's avatar.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/remote/state_files.hpp"
#include "features/roles/avatar.hpp"
#include "features/roles/brief.hpp"
#include "features/roles/brief_facts.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

// Neither handler keeps the avatar in memory: both go to the data folder on every call, so a load
// after a save reads what was written.
void register_avatar_commands(Dispatcher& d) {
  d.sync("load_avatar", {}, [](AppState& s) -> std::expected<std::optional<std::string>, Failure> {
    return load_avatar_base64(s.data_dir);
  });
  d.sync("save_avatar", {"data"}, [](AppState& s, std::optional<std::string> data) -> NullAnswer {
    // TRY leaves the handler with the failure when the save does not go through, so null is
    // answered only after a save that worked.
    TRY(save_avatar_base64(s.data_dir, data));
    return nullptr;
  });
}

void register_roles_commands(Dispatcher& d) {
  using Registry = std::expected<RoleRegistry, Failure>;
  d.sync("roles_load", {}, [](AppState& s) -> Registry { return load_roles_registry(s.data_dir); });
  // The answer is the registry as the save returned it, which validation may have changed (trimmed
  // texts, for instance), so the caller should take it in place of what it sent.
  d.sync("roles_save", {"registry"}, [](AppState& s, RoleRegistry registry) -> Registry {
    return TRY(save_roles_registry(s.data_dir, std::move(registry)));
  });
  // A reset is an ordinary save of the built-in registry: it replaces the stored roles on disk and
  // can fail like any other save.
  d.sync("roles_reset", {},
         [](AppState& s) -> Registry { return TRY(save_roles_registry(s.data_dir, default_roles_registry())); });
}

// The one error answered here is an unknown role id. A folder or host that tells nothing still
// gets a brief, written from flags that are all false but for `solo`.
void register_brief_commands(Dispatcher& d) {
  d.async("role_brief", {"id", "onMac", "cwd", "host", "task", "solo"},
          [](AppState& s, std::string id, std::optional<std::string> on_mac, std::optional<std::string> cwd,
             std::optional<std::string> host, std::optional<uint64_t> task,
             std::optional<bool> solo) -> std::expected<std::string, Failure> {
            // The role is looked up before the facts, so an unknown id is answered without waiting
            // for git or ssh.
            auto role = find_role(s.data_dir, id);
            if (!role) return std::unexpected("No role \u201c" + id + "\u201d.");
            // git here, or ssh to a host: off the command threads. Facts
            // that cannot be learnt, the task's failure included, are none.
            BriefFacts facts = Runtime::global().block_on_or([&] { return role_brief_facts(cwd, host); },
                                                             [](const std::string&) { return BriefFacts{}; });
            // Set after the facts have arrived, because role_brief_facts leaves `solo` false.
            facts.solo = solo.value_or(false);
            std::string brief = role_brief_text(*role, facts, task);
            if (on_mac) {
              // A blank `onMac` still adds the host paragraph: "  " trims to "" and the alias is
              // used. Only an absent one leaves the paragraph out.
              std::string name(text::trim(*on_mac));
              brief += "\n\n" + build_host_paragraph(name.empty() ? build_host_alias() : name);
            }
            return brief;
          });
}

}  // namespace

namespace roles {

void register_commands(Dispatcher& d) {
  register_roles_commands(d);
  register_avatar_commands(d);
  register_brief_commands(d);
}

}  // namespace roles

}  // namespace ondrel
