// The logbook's commands: appends, queries and the interface's state beside
// the month files, the Orchestrator's memory of the logbook, and the
// auto-take store.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/logbook/auto_take.hpp"
#include "features/logbook/logbook.hpp"
#include "features/logbook/memory.hpp"

namespace ondrel::logbook {

void register_commands(Dispatcher& d) {
  d.sync("logbook_append", {"event"}, [](AppState& s, Json event) -> std::expected<LoggedEvent, Failure> {
    auto stored = TRY(logbook_append_event(logbook_dir(s.data_dir), event));
    return TRY(read_record<LoggedEvent>(stored));
  });
  d.async("logbook_query", {"since", "until", "project", "session", "query", "limit", "kind", "conv", "notConv"},
          [](AppState& s, std::optional<int64_t> since, std::optional<int64_t> until,
             std::optional<std::string> project, std::optional<std::string> session, std::optional<std::string> query,
             std::optional<uint64_t> limit, std::optional<std::string> kind, std::optional<std::string> conv,
             std::optional<std::string> not_conv) -> Answer {
            Query q{since, until, project, session, query, kind, conv, not_conv, limit};
            // Up to twelve full month files are read: on the blocking pool,
            // so a long read holds no worker of the other commands.
            return Runtime::global().block_on_or([&]() -> Answer { return query_logbook(logbook_dir(s.data_dir), q); },
                                                 [](std::string why) -> Answer { return std::unexpected(why); });
          });
  d.sync("logbook_state_load", {}, [](AppState& s) -> Answer { return load_state_json(logbook_dir(s.data_dir)); });
  d.sync("logbook_state_save", {"value"}, [](AppState& s, Json value) -> NullAnswer {
    TRY(save_state_json(logbook_dir(s.data_dir), value));
    return nullptr;
  });
  d.async("logbook_memory", {"force"}, [](AppState& s, std::optional<bool> force) -> Answer {
    // The listing may wait on the companion's daemon and then run its
    // export; a read that ended without an answer is a failed listing.
    return Runtime::global().block_on_or(
        [&]() -> Answer { return logbook_memory_view(s.queen_dir.string(), force.value_or(false)); },
        [](std::string why) -> Answer { return memory_from_listing(Json{{"ok", false}, {"reason", why}}); });
  });
  d.sync("auto_answer_load", {},
         [](AppState& s) -> std::expected<std::string, Failure> { return TRY(auto_take_load(s.data_dir)); });
  d.sync("auto_answer_save", {"json"}, [](AppState& s, std::string json) -> NullAnswer {
    TRY(auto_take_save(s.data_dir, json));
    return nullptr;
  });
}

}  // namespace ondrel::logbook
