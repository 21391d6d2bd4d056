// The roles registry and the Orchestrator's avatar.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "features/roles/avatar.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

void register_avatar_commands(Dispatcher& d) {
  d.sync("load_avatar", {}, [](AppState& s) -> Answer {
    auto b64 = load_avatar_base64(s.data_dir);
    return b64 ? Json(std::move(*b64)) : Json(nullptr);
  });
}

void register_roles_commands(Dispatcher& d) {
  d.sync("roles_load", {}, [](AppState& s) -> Answer { return write_record(load_roles_registry(s.data_dir)); });
  d.sync("roles_save", {"registry"}, [](AppState& s, RoleRegistry registry) -> Answer {
    auto saved = save_roles_registry(s.data_dir, std::move(registry));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return write_record(*saved);
  });
  d.sync("roles_reset", {}, [](AppState& s) -> Answer {
    auto saved = save_roles_registry(s.data_dir, default_roles_registry());
    if (!saved) return std::unexpected(std::move(saved.error()));
    return write_record(*saved);
  });
}

}  // namespace

namespace roles {

void register_commands(Dispatcher& d) {
  register_roles_commands(d);
  register_avatar_commands(d);
}

}  // namespace roles

}  // namespace ondrel
