// Sessions moved back from a host whose host side is not ended yet.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/project/project.hpp"
#include "features/remote/runner.hpp"
#include "features/remote_move/end_moved.hpp"
#include "features/remote_move/move.hpp"
#include "features/remote_move/move_back.hpp"
#include "features/remote_move/pending_backs.hpp"

namespace ondrel {

namespace {

// Every command's work runs on the blocking pool: host scripts and moves
// take seconds to many minutes.
template <class F>
auto on_pool(F&& work) {
  // The handler gets the work's own result back, so the work has ended by then and may refer to
  // the handler's locals.
  return Runtime::global().block_on(std::forward<F>(work));
}

// A session moved back whose host side is not ended yet, as the page sees it.
struct PendingBackSeen {
  std::string host;
  std::string id;
  // The page can send this value back as `at`, to name one particular record when it unmarks or
  // ends a session.
  uint64_t at = 0;

  // The record's name outside this code differs from the type's name here, so renaming the type
  // must leave this string alone.
  static constexpr std::string_view record_name = "PendingBack";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("host", &PendingBackSeen::host), required("id", &PendingBackSeen::id),
                      required("at", &PendingBackSeen::at)};
  }
};

// The names in braces are the arguments as the page sends them, matched by position with the
// handler's parameters after the optional AppState. The two lists must keep the same order.
void register_pending_backs_commands(Dispatcher& d) {
  d.async("remote_back_pending", {}, [](AppState& s) -> std::expected<std::vector<PendingBackSeen>, Failure> {
    if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
    return on_pool([&] {
      std::vector<PendingBack> records;
      {
        // The lock covers only the loading; the records are a copy of their own, so the answer is
        // built after it is released.
        auto lock = lock_pending_backs();
        records = load_pending_backs(s.data_dir / kPendingBacksFile);
      }
      std::vector<PendingBackSeen> out;
      // Only these three values reach the page; the run a record may also hold stays behind.
      for (const auto& b : records) out.push_back({b.host, b.id, b.at});
      return out;
    });
  });
  d.async("remote_back_mark", {"host", "id"},
          [](AppState& s, std::string host, std::string id) -> std::expected<uint64_t, Failure> {
            if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
            // Checked before any work goes to the pool, so an invalid host or id never reaches the
            // records.
            if (!is_valid_session_key(host, id)) return std::unexpected("invalid session");
            return TRY(on_pool([&] { return mark_pending_back(s.data_dir, host, id); }));
          });
  // Takes no host: the record is looked for by id, narrowed by `at` when the page gives one. A
  // missing `forget` counts as false.
  d.async("remote_back_unmark", {"id", "at", "forget"},
          [](AppState& s, std::string id, std::optional<uint64_t> at, std::optional<bool> forget) -> NullAnswer {
            if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
            if (!is_valid_session_id(id)) return std::unexpected("invalid session");
            TRY(on_pool([&] { return unmark_pending_back(s.data_dir, id, at, forget.value_or(false)); }));
            // The command has nothing to tell on success, so it answers null; failures have
            // already left through TRY.
            return nullptr;
          });
  d.async("remote_end_moved", {"host", "id", "at"},
          [](AppState& s, std::string host, std::string id, std::optional<uint64_t> at) -> NullAnswer {
            if (!is_valid_session_key(host, id)) return std::unexpected("invalid session");
            if (s.data_dir.empty()) return std::unexpected("the app's data folder is not ready");
            // Binds the host, so the ending code only supplies a script and a time limit. It holds
            // `host` by reference, which lasts because the handler waits for the pool.
            auto bash = [&host](const std::string& script, Limit limit) { return run_host_bash(host, script, limit); };
            TRY(on_pool([&] { return move::end_moved_session(s.data_dir, host, id, at, bash); }));
            return nullptr;
          });
}

// None of these commands uses the app's data folder, so they take no AppState and work before that
// folder is ready.
void register_move_commands(Dispatcher& d) {
  // Takes the same five values as remote_move_group, so the page can check a move and then start
  // it with an unchanged request.
  d.async("remote_move_preflight", {"alias", "cwd", "rcwd", "queen", "transcripts"},
          [](std::string alias, std::string cwd, std::string rcwd, bool queen,
             std::vector<move::TranscriptRequest> transcripts) -> std::expected<move::MovePreflight, Failure> {
            // The transcripts can be moved out because the handler owns its copy and does not use
            // it again.
            return TRY(on_pool(
                [&] { return move::remote_move_preflight({alias, cwd, rcwd, queen, std::move(transcripts)}); }));
          });
  d.async("remote_move_group", {"alias", "cwd", "rcwd", "queen", "transcripts"},
          [](std::string alias, std::string cwd, std::string rcwd, bool queen,
             std::vector<move::TranscriptRequest> transcripts) -> std::expected<move::MoveResult, Failure> {
            return TRY(
                on_pool([&] { return move::remote_move_group({alias, cwd, rcwd, queen, std::move(transcripts)}); }));
          });
  // Each element of the answer is optional, so a folder without a top need not fail the whole
  // list.
  d.async("remote_move_tops", {"cwds"},
          [](std::vector<std::string> cwds) -> std::expected<std::vector<std::optional<std::string>>, Failure> {
            return on_pool([&] { return git_toplevels(cwds); });
          });
  // Takes the same four values as remote_move_back; without `claudeId` the id is passed on as
  // absent.
  d.async("remote_move_back_preflight", {"alias", "rcwd", "cwd", "claudeId"},
          [](std::string alias, std::string rcwd, std::string cwd,
             std::optional<std::string> id) -> std::expected<move::WrittenBackPreflight, Failure> {
            auto p = TRY(on_pool([&] { return move::remote_move_back_preflight({alias, rcwd, cwd, id}); }));
            // The raw check is turned into the form the page reads only after it succeeded; a
            // failure returns at the TRY above.
            return move::written_back_preflight(p);
          });
  d.async("remote_move_back", {"alias", "rcwd", "cwd", "claudeId"},
          [](std::string alias, std::string rcwd, std::string cwd,
             std::optional<std::string> id) -> std::expected<move::MoveResult, Failure> {
            return TRY(on_pool([&] { return move::remote_move_back({alias, rcwd, cwd, id}); }));
          });
  // Looks at this computer's side only, so it takes no alias. An empty answer is a success without
  // a size and differs from a failure.
  d.async("remote_back_tx", {"cwd", "claudeId", "cut"},
          [](std::string cwd, std::string id,
             std::optional<uint64_t> cut) -> std::expected<std::optional<uint64_t>, Failure> {
            return TRY(on_pool([&] { return move::back_transcript_size(move::local_side(), cwd, id, cut); }));
          });
}

}  // namespace

namespace remote_move {

// Both groups must be registered here, or the page's calls to them find no command.
void register_commands(Dispatcher& d) {
  register_pending_backs_commands(d);
  register_move_commands(d);
}

}  // namespace remote_move

}  // namespace ondrel
