// Commands of the conversation readers: a session's transcript and its
// sub-agents, and the files a conversation changed.
#include <iostream>

#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/session_data/artifacts.hpp"
#include "features/session_data/session_reads.hpp"
#include "features/session_data/subagents.hpp"

namespace ondrel {

namespace {

using namespace session_data;

Answer view_answer(const SharedView& view) {
  if (!view) return nullptr;
  return view->to_json();
}

void register_session_data_commands(Dispatcher& d) {
  d.async("transcript", {"cwd", "id", "host", "known"},
          [](std::string cwd, std::string id, std::optional<std::string> host,
             std::optional<std::string> known) -> Answer {
            auto view = Runtime::global().block_on([=] { return transcript_body(cwd, id, host); });
            if (!view) return nullptr;
            if (known && !known->empty() && *known == view->stamp) return Json{{"same", true}};
            return view->to_json();
          });
  d.async("subagents", {"cwd", "id", "host"},
          [](std::string cwd, std::string id, std::optional<std::string> host) -> Answer {
            auto place = normalize_host_arg(host);
            if (!place) return std::unexpected(place.error());
            auto records = Runtime::global().block_on([&] { return list_subagents(*place, cwd, id); });
            Json out = Json::array();
            for (const auto& r : records) out.push_back(r.to_json());
            return out;
          });
  d.async("sub_transcript", {"cwd", "id", "agentId", "host"},
          [](std::string cwd, std::string id, std::string agent, std::optional<std::string> host) -> Answer {
            auto place = normalize_host_arg(host);
            if (!place) return std::unexpected(place.error());
            return view_answer(Runtime::global().block_on(
                [&] { return read_subagent_transcript(*place, cwd, id, agent, kTranscriptLimit); }));
          });
  d.async("read_artifact", {"path", "host"}, [](PathArg path, std::optional<std::string> host) -> Answer {
    auto place = normalize_host_arg(host);
    if (!place) return std::unexpected(place.error());
    auto r = Runtime::global().block_on([&] { return check_listed_artifact(*place, path.text); });
    if (!r) return std::unexpected(r.error());
    return r->to_json();
  });
  d.async("open_artifact", {"path", "reveal", "host"},
          [](PathArg path, bool reveal, std::optional<std::string> host) -> Answer {
            auto place = normalize_host_arg(host);
            if (!place) return std::unexpected(place.error());
            auto r = Runtime::global().block_on([&] { return open_listed_artifact(*place, path.text, reveal); });
            if (!r) return std::unexpected(r.error());
            return nullptr;
          });
  d.async("artifact_diff", {"path", "since", "host"},
          [](PathArg path, std::optional<std::string> since, std::optional<std::string> host) -> Answer {
            auto place = normalize_host_arg(host);
            if (!place) return std::unexpected(place.error());
            auto r = Runtime::global().block_on([&] { return artifact_diff_text(*place, path.text, since); });
            if (!r) return std::unexpected(r.error());
            if (!*r) return nullptr;
            return **r;
          });
}

}  // namespace

namespace session_data {

void register_commands(Dispatcher& d) { register_session_data_commands(d); }

}  // namespace session_data

}  // namespace ondrel
