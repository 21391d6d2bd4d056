#include "features/companion/client/event_streams.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/socket_http.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex g_roots_mu;
std::vector<std::string> g_roots;

struct LiveEntry {
  std::string root;
  std::vector<std::string> types;
  std::optional<std::string> version;
  uint64_t stream_id = 0;
};
std::mutex g_live_mu;
std::vector<LiveEntry> g_live;

std::atomic<uint64_t> g_stream_ids{0};

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Json payload_locked() {
  if (g_live.empty()) return Json{{"live", false}, {"types", Json::array()}};
  std::vector<std::string> types;
  Json version;
  Json projects = Json::array();
  for (const auto& e : g_live) {
    for (const auto& t : e.types)
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    if (version.is_null() && e.version) version = *e.version;
    projects.push_back(e.root);
  }
  return Json{{"live", true}, {"types", types}, {"version", version}, {"projects", projects}};
}

bool lower_contains(std::string s, std::string_view needle) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.find(needle) != std::string::npos;
}

}  // namespace

std::vector<std::string> normalize_watch_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& raw : roots) {
    if (out.size() >= kMaxWatchedRoots) break;
    std::string r(text::trim(raw));
    // The system reads a path only up to a NUL byte: such an entry names no
    // folder of its own and is skipped like a missing one.
    if (r.empty() || r.find('\0') != std::string::npos || std::find(out.begin(), out.end(), r) != out.end() ||
        !is_dir(r))
      continue;
    out.push_back(std::move(r));
  }
  return out;
}

void set_watched_roots(const std::vector<std::string>& roots) {
  auto list = normalize_watch_roots(roots);
  std::lock_guard lk(g_roots_mu);
  g_roots = std::move(list);
}

std::vector<std::string> watched_roots() {
  std::lock_guard lk(g_roots_mu);
  return g_roots;
}

std::optional<Json> live_payload() {
  std::lock_guard lk(g_live_mu);
  if (g_live.empty()) return std::nullopt;
  return payload_locked();
}

void set_stream_live(AppHandle& app, uint64_t stream_id, const std::string& root, const std::optional<LiveInfo>& info) {
  Json payload;
  {
    std::lock_guard lk(g_live_mu);
    std::erase_if(g_live, [&](const LiveEntry& e) { return e.stream_id == stream_id; });
    if (info) g_live.push_back({root, info->types, info->version, stream_id});
    payload = payload_locked();
  }
  app.emit(events::ondrel_channel, payload);
}

std::chrono::seconds next_stream_backoff(std::chrono::seconds last, bool hello) {
  if (hello) return 2s;
  return 2 * std::min(last, std::chrono::seconds(30));
}

std::optional<StreamRequest> stream_request(const Json& caps, const std::string& root, bool primary,
                                            const std::string& view_query) {
  const Json* path = nullptr;
  if (caps.is_object() && caps.contains("events") && caps["events"].is_object()) {
    auto it = caps["events"].find("path");
    if (it != caps["events"].end() && it->is_string()) path = &*it;
  }
  if (!path) return std::nullopt;
  StreamRequest req;
  if (auto t = caps["events"].find("types"); t != caps["events"].end() && t->is_array())
    for (const auto& v : *t)
      if (v.is_string()) req.types.push_back(v.get<std::string>());
  if (primary) {
    if (auto route = find_route(caps, "agent.messages", "GET")) {
      auto params = route->find("params");
      req.all_messages = params != route->end() && params->is_array() &&
                         std::find(params->begin(), params->end(), Json("all")) != params->end();
    }
  }
  if (!req.all_messages) std::erase(req.types, "message");
  if (req.types.empty() || root.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < req.types.size(); ++i) joined += (i ? "," : "") + req.types[i];
  req.path = path->get<std::string>() + "?project_root=" + percent_encode_query(root) +
             "&types=" + percent_encode_query(joined);
  if (req.all_messages) req.path += "&all=true";
  if (req.all_messages && std::find(req.types.begin(), req.types.end(), "message") != req.types.end()) {
    const auto& ev = caps["events"];
    auto views = ev.find("views");
    bool offered = views != ev.end() && views->is_array() &&
                   std::any_of(views->begin(), views->end(), [](const Json& v) {
                     return v.is_object() && v.value("name", Json()) == Json("messages");
                   });
    if (offered) {
      req.path += view_query;
      req.message_view = true;
    }
  }
  return req;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  std::string_view t = text::trim(line);
  return parse_hex(t.substr(0, t.find(';')));
}

std::optional<StreamEvent> EventLineParser::line(std::string_view text) {
  if (too_large_) return std::nullopt;
  if (text.empty()) {
    event_bytes_ = 0;
    if (data_.empty()) {
      name_.clear();
      return std::nullopt;
    }
    StreamEvent ev{name_.empty() ? "message" : name_, Json()};
    if (auto v = json::parse(data_)) ev.data = std::move(*v);
    name_.clear();
    data_.clear();
    return ev;
  }
  event_bytes_ += text.size() + 1;
  if (event_bytes_ > kMaxEventBytes) {
    too_large_ = true;
    return std::nullopt;
  }
  if (text[0] == ':') return std::nullopt;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
  } else if (field == "event") {
    name_ = std::string(value);
  }
  return std::nullopt;
}

bool follow_event_stream(AppHandle& app, const ServiceHandle& service, const std::string& root, bool primary,
                         const std::atomic<bool>& running, uint64_t stream_id, std::chrono::nanoseconds read_limit) {
  const bool wants_view = primary;  // only the primary stream can carry the message view
  auto req = stream_request(service.capabilities, root, primary, wants_view ? message_view_query() : "");
  if (!req) return false;
  auto fd = open_service_socket(service.socket, read_limit);
  if (!fd) return false;
  std::string request = write_http_request("GET", req->path, std::nullopt, "text/event-stream", {});
  if (!write_all(fd->get(), request, std::chrono::steady_clock::now() + kSocketWriteLimit)) return false;
  // Each wait for the daemon's next bytes may last the read limit: a quiet
  // stream lives on its keep-alives, and a line or a chunk may take as long
  // as it needs to arrive while its bytes keep coming.
  HttpClientLimits limits;
  limits.each_read = read_limit;
  BufferedReader reader(fd->get(), limits);
  auto head = read_http_head(reader);
  if (!head) return false;
  if (head->status != 200) {
    if (req->message_view) forget_service_handle();
    return false;
  }
  bool chunked = false;
  if (auto it = head->headers.find("transfer-encoding"); it != head->headers.end())
    chunked = lower_contains(it->second, "chunked");

  auto batch = std::make_shared<ToolCallBatch>();
  auto batch_running = std::make_shared<std::atomic<bool>>(true);
  std::thread batcher;
  try {
    batcher = std::thread([batch, batch_running, &app, root] {
      name_this_thread("ondrel-tool-calls");
      run_tool_call_batcher(batch, batch_running, &app, root);
    });
  } catch (...) {
    // Tool calls are still counted; no totals go out for this connection.
  }

  bool hello = false;
  EventLineParser parser;
  std::string text;
  auto dispatch = [&](StreamEvent ev) {
    if (ev.name == "hello") {
      bool all = ev.data.is_object() && ev.data.value("all", Json()) == Json(true);
      LiveInfo info;
      for (const auto& t : req->types)
        if (t != "message" || (req->all_messages && all)) info.types.push_back(t);
      // Member by member: a "service" of another shape simply has no version.
      if (ev.data.is_object()) {
        auto service = ev.data.find("service");
        if (service != ev.data.end() && service->is_object()) {
          auto version = service->find("version");
          if (version != service->end() && version->is_string()) info.version = version->get<std::string>();
        }
      }
      set_stream_live(app, stream_id, root, info);
      hello = true;
    } else if (ev.name == "tool_call") {
      count_tool_call(*batch, ev.data);
    } else if (ev.name == "message" && req->message_view) {
      app.emit(events::ondrel_event, on_view_message(ev.data, root));
    } else if (ev.name == "snapshot" && req->message_view) {
      app.emit(events::ondrel_event, on_view_snapshot(ev.data, root));
    } else {
      app.emit(events::ondrel_event, Json{{"type", ev.name}, {"data", std::move(ev.data)}, {"project_root", root}});
    }
  };

  // A stream that breaks a cap or a deadline ends; the thread connects again
  // after its back-off. So does one whose event could not be handled: the
  // batch thread is joined whatever happened.
  try {
    while (running.load()) {
      if (chunked) {
        // Read as a line of its own: a size line that is no size, however
        // long, is the first line of a stream sent without chunks.
        auto size_line = reader.read_line(kMaxEventBytes, "event line too long");
        if (!size_line || size_line->empty()) break;
        auto size = parse_chunk_size(*size_line);
        if (!size) {
          text += *size_line;
          chunked = false;
        } else if (*size == 0 || *size > kMaxEventBytes) {
          break;
        } else {
          std::string bytes;
          if (!reader.read_exact(*size, bytes)) break;
          // The line end after the chunk; whatever goes wrong there, the
          // chunk's events are still taken (the next read meets the fault).
          (void)reader.read_line(kMaxEventBytes, "event line too long");
          text += process::utf8_lossy(bytes);
        }
      } else {
        auto line = reader.read_line(kMaxEventBytes, "event line too long");
        if (!line || line->empty()) break;
        text += *line;
      }
      size_t lf;
      while ((lf = text.find('\n')) != std::string::npos) {
        std::string piece = text.substr(0, lf + 1);
        text.erase(0, lf + 1);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        if (auto ev = parser.line(piece)) dispatch(std::move(*ev));
      }
      if (parser.too_large() || text.size() > kMaxEventBytes) break;
    }
  } catch (...) {
  }

  if (req->message_view) mark_view_unsynced();
  batch_running->store(false);
  if (batcher.joinable()) batcher.join();
  return hello;
}

void run_project_stream(AppHandle& app, std::string root, bool primary, std::shared_ptr<std::atomic<bool>> running) {
  const uint64_t id = g_stream_ids.fetch_add(1);
  auto delay = std::chrono::seconds(2);
  while (running->load()) {
    bool hello = false;
    try {
      if (auto service = connect_service(false))
        hello = follow_event_stream(app, *service, root, primary, *running, id);
    } catch (...) {
      // The attempt failed like any other; the thread goes on.
    }
    set_stream_live(app, id, root, std::nullopt);
    if (hello) forget_service_handle();
    delay = next_stream_backoff(delay, hello);
    auto until = std::chrono::steady_clock::now() + delay;
    while (running->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(250ms);
  }
}

void supervisor_pass(std::map<StreamKey, std::shared_ptr<std::atomic<bool>>>& streams,
                     const std::vector<std::string>& roots, const StreamStarter& start) {
  std::vector<StreamKey> keys;
  for (size_t i = 0; i < roots.size(); ++i) keys.emplace_back(roots[i], i == 0);
  for (auto it = streams.begin(); it != streams.end();) {
    if (std::find(keys.begin(), keys.end(), it->first) == keys.end()) {
      it->second->store(false);
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& key : keys) {
    if (streams.contains(key)) continue;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    streams.emplace(key, flag);
    start(key.first, key.second, flag);
  }
}

void run_event_supervisor(AppHandle& app) {
  std::map<StreamKey, std::shared_ptr<std::atomic<bool>>> streams;
  StreamStarter start = [&app](const std::string& root, bool primary, std::shared_ptr<std::atomic<bool>> flag) {
    (void)start_named_thread("ondrel-events-pr",
                             [&app, root, primary, flag] { run_project_stream(app, root, primary, flag); });
  };
  for (;;) {
    supervisor_pass(streams, watched_roots(), start);
    std::this_thread::sleep_for(2s);
  }
}

void spawn_event_supervisor(AppHandle& app) {
  // Without streams every view polls.
  (void)start_named_thread("ondrel-events", [&app] { run_event_supervisor(app); });
}

void reset_event_streams_for_tests() {
  {
    std::lock_guard lk(g_roots_mu);
    g_roots.clear();
  }
  std::lock_guard lk(g_live_mu);
  g_live.clear();
}

}  // namespace ondrel
