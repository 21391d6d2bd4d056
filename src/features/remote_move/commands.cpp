// Sessions moved back from a host whose host side is not ended yet.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "features/remote_move/pending_backs.hpp"

namespace ondrel {

namespace {

void register_pending_backs_commands(Dispatcher& d) {
  d.async("remote_back_pending", {}, [](AppState& s) -> Answer {
    if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
    Json out = Json::array();
    for (const auto& b : load_pending_backs(s.data_dir / "cloud-moved-back.json"))
      out.push_back(Json{{"host", b.host}, {"id", b.id}, {"at", b.at}});
    return out;
  });
}

}  // namespace

namespace remote_move {

void register_commands(Dispatcher& d) {
  register_pending_backs_commands(d);
}

}  // namespace remote_move

}  // namespace ondrel
