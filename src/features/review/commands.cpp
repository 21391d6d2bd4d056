// The change review's commands: recording turns, touched paths and shell
// commands; the turn list, the project's reviews, a turn's files and one
// file before and after; rejecting a file and undoing that. Arguments are
// checked on the calling thread; the work runs on the blocking pool.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/review/recording.hpp"
#include "features/review/reject.hpp"
#include "features/review/state.hpp"
#include "features/review/views.hpp"

namespace ondrel::review {

namespace {

// The work's answer, or its failure; an exception thrown on the blocking
// pool is a failure with its text.
template <class T, class F>
std::expected<T, Failure> blocking(F&& f) {
  try {
    // The caller waits here for the work's result, which is why the handlers below can capture
    // their arguments by reference: those locals outlive the work.
    auto r = Runtime::global().block_on(std::forward<F>(f));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// touch_paths and record_tool_phase succeed without a value, while blocking has to move a value
// out of the result. This turns success into null and passes a failure on.
NullAnswer null_or_error(const std::expected<void, Failure>& r) {
  TRY(r);
  return nullptr;
}

}  // namespace

// The names in braces stand in the same order as the handler's parameters after AppState; a change
// to one needs the same change to the other. Each handler calls init_review_undo_dir before it
// starts its work.
void register_commands(Dispatcher& d) {
  d.async("review_mark", {"id", "cwd", "phase", "host"},
          [](AppState& s, std::string id, std::string cwd, std::string phase,
             std::optional<std::string> host) -> std::expected<std::optional<TurnRecord>, Failure> {
            init_review_undo_dir();
            auto h = TRY(normalize_host_arg(host));
            // handle_review_hook looks the session's host up when a command starts. It is stored
            // before the snapshot work begins, so a hook that arrives during that work already
            // finds it. A host that fails normalization returns above and leaves nothing
            // remembered.
            remember_session_host(id, h);
            return blocking<std::optional<TurnRecord>>(
                [&] { return mark_turn_record(*s.host_files, h, id, cwd, phase); });
          });
  d.async("review_touch", {"id", "cwd", "paths", "host"},
          [](AppState& s, std::string id, std::string cwd, std::vector<std::string> paths,
             std::optional<std::string> host) -> NullAnswer {
            init_review_undo_dir();
            auto h = TRY(normalize_host_arg(host));
            // A touch also stores the host, so the session's host is known even when no mark has
            // come first.
            remember_session_host(id, h);
            return blocking<std::nullptr_t>(
                [&] { return null_or_error(touch_paths(*s.host_files, h, id, cwd, paths)); });
          });
  d.async("review_tool", {"id", "cwd", "phase", "toolId", "host"},
          [](AppState& s, std::string id, std::string cwd, std::string phase, std::string tool_id,
             std::optional<std::string> host) -> NullAnswer {
            init_review_undo_dir();
            // The id is checked before it is used as a key, so a bad one ends here without a
            // remembered host or an entry among the running commands.
            TRY(check_session_id(id));
            auto h = TRY(normalize_host_arg(host));
            remember_session_host(id, h);
            return blocking<std::nullptr_t>(
                [&] { return null_or_error(record_tool_phase(*s.host_files, h, id, cwd, phase, tool_id)); });
          });
  d.async("review_turns", {"id", "cwd", "host"},
          [](AppState& s, std::string id, std::optional<std::string> cwd,
             std::optional<std::string> host) -> std::expected<TurnList, Failure> {
            init_review_undo_dir();
            auto h = TRY(normalize_host_arg(host));
            // A missing folder is passed on as empty text. Listing only reads, so unlike the
            // recording commands above it does not remember the host.
            return blocking<TurnList>([&] { return turn_list(*s.host_files, h, id, cwd.value_or("")); });
          });
  d.async("review_project", {"cwd", "host"},
          [](AppState& s, std::string cwd,
             std::optional<std::string> host) -> std::expected<std::vector<SessionIndex>, Failure> {
            init_review_undo_dir();
            auto h = TRY(normalize_host_arg(host));
            return blocking<std::vector<SessionIndex>>([&] { return project_review_list(*s.host_files, h, cwd); });
          });
  // From here on no command takes a host or a folder: the work gets only the session id with a
  // turn number, or a token, and the file service.
  d.async("review_files", {"id", "turn"},
          [](AppState& s, std::string id, uint32_t turn) -> std::expected<std::vector<TurnFile>, Failure> {
            init_review_undo_dir();
            return blocking<std::vector<TurnFile>>([&] { return turn_file_list(*s.host_files, id, turn); });
          });
  d.async("review_file", {"id", "turn", "path"},
          [](AppState& s, std::string id, uint32_t turn, std::string path) -> std::expected<FileView, Failure> {
            init_review_undo_dir();
            return blocking<FileView>([&] { return file_view(*s.host_files, id, turn, path); });
          });
  // The answer: the token that puts the file back.
  d.async("review_reject_file", {"id", "turn", "path", "force"},
          [](AppState& s, std::string id, uint32_t turn, std::string path,
             bool force) -> std::expected<std::string, Failure> {
            init_review_undo_dir();
            return blocking<std::string>([&] { return reject_turn_file(*s.host_files, id, turn, path, force); });
          });
  // The token is the only thing that identifies the rejected change here, so the caller has to
  // keep the answer of review_reject_file for as long as undoing should be possible.
  d.async("review_undo", {"token"}, [](AppState& s, std::string token) -> std::expected<std::string, Failure> {
    init_review_undo_dir();
    return blocking<std::string>([&] { return undo_rejected_change(*s.host_files, token); });
  });
}

}  // namespace ondrel::review
