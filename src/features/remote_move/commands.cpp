// Sessions moved back from a host whose host side is not ended yet.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "features/remote/runner.hpp"
#include "features/remote_move/end_moved.hpp"
#include "features/remote_move/move.hpp"
#include "features/remote_move/move_back.hpp"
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
  d.async("remote_back_mark", {"host", "id"}, [](AppState& s, std::string host, std::string id) -> Answer {
    if (!is_valid_session_key(host, id)) return std::unexpected("invalid session");
    if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
    auto at = TRY(mark_pending_back(s.data_dir, host, id));
    return Json(at);
  });
  d.async("remote_back_unmark", {"id", "at", "forget"},
          [](AppState& s, std::string id, std::optional<uint64_t> at, std::optional<bool> forget) -> Answer {
            if (!is_valid_session_id(id)) return std::unexpected("invalid session");
            if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
            TRY(unmark_pending_back(s.data_dir, id, at, forget.value_or(false)));
            return Json(nullptr);
          });
  d.async("remote_end_moved", {"host", "id", "at"},
          [](AppState& s, std::string host, std::string id, std::optional<uint64_t> at) -> Answer {
            if (!is_valid_session_key(host, id)) return std::unexpected("invalid session");
            if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
            auto bash = [&host](const std::string& script, Limit limit) { return run_host_bash(host, script, limit); };
            TRY(move::end_moved_session(s.data_dir, host, id, at, bash));
            return Json(nullptr);
          });
}

void register_move_commands(Dispatcher& d) {
  d.async("remote_move_preflight", {"alias", "cwd", "rcwd", "queen", "transcripts"},
          [](std::string alias, std::string cwd, std::string rcwd, bool queen,
             std::vector<move::TranscriptRequest> transcripts) -> Answer {
            auto p = TRY(move::remote_move_preflight({alias, cwd, rcwd, queen, std::move(transcripts)}));
            return move::to_json(p);
          });
  d.async("remote_move_group", {"alias", "cwd", "rcwd", "queen", "transcripts"},
          [](std::string alias, std::string cwd, std::string rcwd, bool queen,
             std::vector<move::TranscriptRequest> transcripts) -> Answer {
            auto r = TRY(move::remote_move_group({alias, cwd, rcwd, queen, std::move(transcripts)}));
            return move::to_json(r);
          });
  d.async("remote_move_tops", {"cwds"}, [](std::vector<std::string> cwds) -> Answer {
    Json out = Json::array();
    for (auto& top : move::find_repository_tops(cwds)) out.push_back(top ? Json(*top) : Json(nullptr));
    return out;
  });
  d.async("remote_move_back_preflight", {"alias", "rcwd", "cwd", "claudeId"},
          [](std::string alias, std::string rcwd, std::string cwd, std::optional<std::string> id) -> Answer {
            auto p = TRY(move::remote_move_back_preflight({alias, rcwd, cwd, id}));
            return move::to_json(p);
          });
  d.async("remote_move_back", {"alias", "rcwd", "cwd", "claudeId"},
          [](std::string alias, std::string rcwd, std::string cwd, std::optional<std::string> id) -> Answer {
            auto r = TRY(move::remote_move_back({alias, rcwd, cwd, id}));
            return move::to_json(r);
          });
  d.async("remote_back_tx", {"cwd", "claudeId", "cut"},
          [](std::string cwd, std::string id, std::optional<uint64_t> cut) -> Answer {
            auto size = TRY(move::back_transcript_size(move::local_side(), cwd, id, cut));
            return size ? Json(*size) : Json(nullptr);
          });
}

}  // namespace

namespace remote_move {

void register_commands(Dispatcher& d) {
  register_pending_backs_commands(d);
  register_move_commands(d);
}

}  // namespace remote_move

}  // namespace ondrel
