// The Orchestrator's stores: its durable log, the interface's reminders and
// the sweep of conversation configuration files no session keeps.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "features/orchestrator/orchestrator_store.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/orchestrator/schedule_store.hpp"
#include "features/queen/round_trip.hpp"

namespace ondrel {

namespace {

void register_orchestrator_store_commands(Dispatcher& d) {
  d.sync("orchestrator_load", {}, [](AppState& s) -> Answer { return Json(load_orchestrator_log(s.data_dir)); });
  d.sync("orchestrator_save", {"json"}, [](AppState& s, std::string json) -> Answer {
    auto saved = save_orchestrator_log(s.data_dir, json);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nullptr;
  });
  d.sync("schedule_load", {},
         [](AppState& s) -> Answer { return Json(load_stored_text(schedule_store(), s.data_dir)); });
  d.sync("schedule_save", {"json"}, [](AppState& s, std::string json) -> Answer {
    auto saved = save_stored_text(schedule_store(), s.data_dir, json);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nullptr;
  });
}

void register_queen_commands(Dispatcher& d) {
  d.sync("queen_sweep_conversation_configs", {"keep"}, [](AppState& s, std::vector<std::string> keep) -> Answer {
    return sweep_queen_mcp_entries(s.queen_mcp_path.parent_path(), {keep.begin(), keep.end()});
  });
  d.sync("queen_forget_conversation", {"session"}, [](AppState& s, std::string session) -> Answer {
    remove_queen_mcp_config(s.queen_mcp_path, session);
    return nullptr;
  });
  // The page's answer to a "queen-tool" (or another question the core
  // waits on); an answer nobody waits for any more is dropped.
  d.sync("queen_reply", {"id", "result", "error"},
         [](uint64_t id, std::optional<Json> result, std::optional<std::string> error) -> Answer {
           queen_reply(id, result.value_or(Json(nullptr)), std::move(error));
           return nullptr;
         });
}

}  // namespace

namespace orchestrator {

void register_commands(Dispatcher& d) {
  register_queen_commands(d);
  register_orchestrator_store_commands(d);
}

}  // namespace orchestrator

}  // namespace ondrel
