// Commands of the conversation readers: a session's transcript and its
// sub-agents, and the files a conversation changed.
#include <iostream>
#include <map>
#include <variant>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/companion/usage/usage.hpp"
#include "features/session_data/activity.hpp"
#include "features/session_data/artifacts.hpp"
#include "features/session_data/host_usage.hpp"
#include "features/session_data/recent.hpp"
#include "features/session_data/session_reads.hpp"
#include "features/session_data/subagents.hpp"
#include "features/session_data/tool_results.hpp"

namespace ondrel {

namespace {

using namespace session_data;

// A transcript's picture; none when there is no transcript to read.
using ViewAnswer = std::expected<std::optional<TranscriptView>, Failure>;

// A null view becomes a successful answer holding an empty optional, so the caller sees "no
// transcript" rather than an error. A view that is there is dereferenced and copied into the
// answer, which leaves the shared one untouched.
ViewAnswer view_answer(const SharedView& view) {
  if (!view) return std::nullopt;
  return *view;
}

// Argument names are matched to the handler's parameters by position, after the AppState:
// "agentId" below fills `agent`. Reordering one list without the other would swap values of the
// same type without a compile error. Handlers that need no shared state leave the AppState
// parameter out.
void register_session_data_commands(Dispatcher& d) {
  d.async("transcript", {"cwd", "id", "host", "known"},
          [](AppState& s, std::string cwd, std::string id, std::optional<std::string> host,
             std::optional<std::string> known)
              -> std::expected<std::optional<std::variant<TranscriptView, UnchangedView>>, Failure> {
            // The second lambda is the fallback: it gets the failure's message and supplies the
            // value to return instead. Here it drops the message and gives a null view, so a
            // failed task is answered like a missing transcript. The host goes to transcript_body
            // as it came, without normalize_host_arg.
            auto view = Runtime::global().block_on_or([=, &s] { return transcript_body(*s.host_files, cwd, id, host); },
                                                      [](const std::string&) { return SharedView{}; });
            // Must come before the stamp comparison, which dereferences the view.
            if (!view) return std::nullopt;
            // Spares the caller a transcript it already holds. With known "a1" and stamp "a1" the
            // answer is UnchangedView; with stamp "a2" it is the whole view. An empty `known`
            // counts as none given, so it gets the whole view even if the stamp is empty too.
            if (known && !known->empty() && *known == view->stamp) return UnchangedView{};
            return *view;
          });
  d.async("subagents", {"cwd", "id", "host"},
          [](AppState& s, std::string cwd, std::string id,
             std::optional<std::string> host) -> std::expected<std::vector<SubagentRecord>, Failure> {
            // A host argument that does not normalize ends the command here with its failure. An
            // empty `place` means this machine, a filled one names a remote host.
            auto place = TRY(normalize_host_arg(host));
            // A failed task gives an empty list, which the caller cannot tell from a session
            // without sub-agents.
            return Runtime::global().block_on_or([&] { return list_subagents(*s.host_files, place, cwd, id); },
                                                 [](const std::string&) { return std::vector<SubagentRecord>{}; });
          });
  d.async("sub_transcript", {"cwd", "id", "agentId", "host"},
          [](AppState& s, std::string cwd, std::string id, std::string agent,
             std::optional<std::string> host) -> ViewAnswer {
            auto place = normalize_host_arg(host);
            // Unlike "subagents", a bad host argument is answered as no transcript, not as a
            // failure.
            if (!place) return std::nullopt;
            return view_answer(Runtime::global().block_on_or(
                [&] { return read_subagent_transcript(*s.host_files, *place, cwd, id, agent, kTranscriptLimit); },
                [](const std::string&) { return SharedView{}; }));
          });
  d.async("read_artifact", {"path", "host"},
          [](AppState& s, PathArg path, std::optional<std::string> host) -> std::expected<FileContent, Failure> {
            auto place = TRY(normalize_host_arg(host));
            // Goes through check_listed_artifact and not read_file_for_view, which takes the same
            // arguments: the handler does not look at the path itself, so the rule that only
            // listed paths are served rests on this call. The fallback spells out its return type
            // because a bare std::unexpected would not match the task's result. TRY then turns
            // either error into the command's failure.
            return TRY(
                Runtime::global().block_on_or([&] { return check_listed_artifact(*s.host_files, place, path.text); },
                                              [](const std::string& why) -> std::expected<FileContent, std::string> {
                                                return std::unexpected(why);
                                              }));
          });
  d.async("open_artifact", {"path", "reveal", "host"},
          [](AppState& s, PathArg path, bool reveal, std::optional<std::string> host) -> NullAnswer {
            auto place = TRY(normalize_host_arg(host));
            // The result carries no value, so TRY is here only to pass on an error; reaching the
            // next line means the file was opened.
            TRY(Runtime::global().block_on_or(
                [&] { return open_listed_artifact(*s.host_files, place, path.text, reveal); },
                [](const std::string& why) -> std::expected<void, Failure> { return std::unexpected(why); }));
            return nullptr;
          });
  d.async("artifact_diff", {"path", "since", "host"},
          [](AppState& s, PathArg path, std::optional<std::string> since,
             std::optional<std::string> host) -> std::expected<std::optional<std::string>, Failure> {
            auto place = TRY(normalize_host_arg(host));
            // Three outcomes stay apart: a diff text, an empty optional when there is nothing to
            // compare, and a failure with its sentence.
            return TRY(Runtime::global().block_on_or(
                [&] { return artifact_diff_text(*s.host_files, place, path.text, since); },
                [](const std::string& why) -> std::expected<std::optional<std::string>, std::string> {
                  return std::unexpected(why);
                }));
          });
}

// Shared by "session_replay" and "session_activity". A bad host and an exception both come back as
// an ActivityFailed value with the reason inside the answer, not as the Failure side of the
// expected.
std::expected<ActivityAnswer, Failure> activity_answer(HostFileService& host_files,
                                                       const std::optional<std::string>& host, const std::string& cwd,
                                                       const std::string& id, const std::optional<std::string>& since,
                                                       const std::vector<std::string>& kinds) {
  auto place = normalize_host_arg(host);
  if (!place) return ActivityFailed{{}, place.error()};
  // block_on has no fallback, so an exception from the task arrives here and has to be caught to
  // become an answer.
  try {
    return Runtime::global().block_on([&] { return read_session_activity(host_files, *place, cwd, id, since, kinds); });
  } catch (const std::exception& e) {
    return ActivityFailed{{}, e.what()};
  }
}

void register_record_commands(Dispatcher& d) {
  d.async("transcript_exists", {"cwd", "id", "host"},
          [](AppState& s, std::string cwd, std::string id,
             std::optional<std::string> host) -> std::expected<bool, Failure> {
            // False covers both a transcript that is not there and a look-up that failed, so it is
            // no proof of absence.
            return Runtime::global().block_on_or([&] { return transcript_exists(*s.host_files, cwd, id, host); },
                                                 [](const std::string&) { return false; });
          });
  d.async("reveal_transcript", {"cwd", "id", "host"},
          [](AppState& s, std::string cwd, std::string id, std::optional<std::string> host) -> NullAnswer {
            auto place = TRY(normalize_host_arg(host));
            TRY(Runtime::global().block_on_or([&] { return reveal_transcript(*s.host_files, place, cwd, id); },
                                              [](const std::string& why) -> std::expected<void, Failure> {
                                                return std::unexpected(why);
                                              }));
            return nullptr;
          });
  d.async("session_replay", {"cwd", "id", "host"},
          [](AppState& s, std::string cwd, std::string id, std::optional<std::string> host) {
            // A replay is the activity read with no starting point and an empty list of kinds.
            return activity_answer(*s.host_files, host, cwd, id, std::nullopt, {});
          });
  d.async("session_activity", {"cwd", "id", "host", "since", "kinds"},
          [](AppState& s, std::string cwd, std::string id, std::optional<std::string> host,
             std::optional<std::string> since, std::optional<std::vector<std::string>> kinds) {
            // Kinds left out become the empty list, the same value a replay passes.
            return activity_answer(*s.host_files, host, cwd, id, since, kinds.value_or(std::vector<std::string>{}));
          });
  d.async("touched_files", {"list", "hosts"},
          [](AppState& s, std::vector<TouchedRequest> list, std::optional<std::map<std::string, std::string>> hosts)
              -> std::expected<std::vector<std::pair<std::string, std::vector<TouchedFile>>>, Failure> {
            // A missing map becomes an empty one. It is a local that the task captures by
            // reference, which holds because the call waits for the task before returning.
            const std::map<std::string, std::string> places = hosts.value_or(std::map<std::string, std::string>{});
            return Runtime::global().block_on_or(
                [&] { return touched_files_for(*s.host_files, list, places); },
                [](const std::string&) { return std::vector<std::pair<std::string, std::vector<TouchedFile>>>{}; });
          });
  using Conversations = std::expected<std::vector<RecentSession>, Failure>;
  d.async("recent_sessions", {}, []() -> Conversations {
    return Runtime::global().block_on_or([] { return recent_sessions_scan(kRecentLimit); },
                                         [](const std::string&) { return std::vector<RecentSession>{}; });
  });
  d.async("find_conversations", {"ids", "prefix"},
          [](std::vector<std::string> ids, std::optional<std::string> prefix) -> Conversations {
            return Runtime::global().block_on_or([&] { return find_conversations_scan(ids, prefix); },
                                                 [](const std::string&) { return std::vector<RecentSession>{}; });
          });
  d.async("ondrel_usage", {"cwd", "id", "key", "known", "host"},
          [](AppState& s, std::string cwd, std::string id, std::string key, std::vector<std::string> known,
             std::optional<std::string> host) -> std::expected<SessionUsage, Failure> {
            // Checked before the host, so a call with both wrong reports the id.
            if (!claude_session_id_ok(id)) return std::unexpected("bad session id");
            auto alias = TRY(normalize_host_arg(host));
            try {
              return Runtime::global().block_on([&] {
                // `key` and `known` serve the local reading only; for a remote host they are
                // ignored.
                if (alias) return session_data::session_usage_on_host(*s.host_files, *alias, cwd, id);
                return session_usage_local(cwd, id, key, known);
              });
            } catch (const std::exception& e) {
              // The exception's text becomes the failure, so a failed count is not shown as empty
              // usage.
              return std::unexpected(std::string(e.what()));
            }
          });
  d.async("session_metrics", {"id"}, [](std::string id) -> Answer {
    return Runtime::global().block_on_or([&]() -> Answer { return read_session_stats(id); },
                                         [](const std::string& why) -> Answer { return std::unexpected(why); });
  });
  d.async("session_tool_results", {"cwd", "id", "host"},
          [](std::string cwd, std::string id,
             std::optional<std::string> host) -> std::expected<std::vector<ToolResultEntry>, Failure> {
            // A task that fails gives the empty list, as no transcript does.
            try {
              return Runtime::global().block_on([&] {
                auto file = find_transcript_task(cwd, id, host);
                // Both arms must be vectors, since the lambda's return type is deduced from this
                // expression.
                return file ? scan_tool_results(file->path) : std::vector<ToolResultEntry>{};
              });
            } catch (const std::exception&) {
              return std::vector<ToolResultEntry>{};
            }
          });
  d.async("session_tool_result", {"cwd", "id", "host", "toolUseId"},
          [](std::string cwd, std::string id, std::optional<std::string> host,
             std::string tool_use) -> std::expected<ToolResultText, Failure> {
            try {
              return Runtime::global().block_on([&]() -> std::expected<ToolResultText, Failure> {
                auto file = find_transcript_task(cwd, id, host);
                // A missing transcript and a missing result get different sentences, unlike the
                // list command above, where no transcript is just an empty list. This test also
                // guards the dereferences of `file` below.
                if (!file) return std::unexpected(std::string("This session has no transcript."));
                auto text = read_tool_result_archive(file->path, tool_use, file->local);
                if (!text) return std::unexpected(std::string("This result is no longer in the transcript."));
                return *text;
              });
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
          });
}

}  // namespace

namespace session_data {

// The two registrars are private to this source, so a new command has to be added to one of them,
// or called from here, to be reachable.
void register_commands(Dispatcher& d) {
  register_session_data_commands(d);
  register_record_commands(d);
}

}  // namespace session_data

}  // namespace ondrel
