/*
 * Builds a host's snapshot from two tool runs on that host, first the presence list and then the
 * bus list of all projects, and reshapes both into the records the interface shows. When the
 * second read is refused, the given folders are read instead, in one batched call or by groups of
 * threads, and their messages are merged, sorted and cut. Refusals are kept per host in a map
 * behind a mutex: a snapshot takes the entry out, decides what to keep, and puts that back before
 * it answers. The clock sits behind the same mutex, so it must not be read while the lock is held.
 */
#include "features/bus/host_snapshot.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/failure.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/bus/agents.hpp"
#include "features/bus/messages.hpp"
#include "features/bus/posts.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::bus {

namespace {

// Applies twice: as the limit of each folder's read and as the cap of the merged list. The read of
// all projects spells its own "300", which a change here does not reach.
constexpr size_t kHostMessages = 300;
// With 16 roots the threads run as two groups of 8; the second starts after the first has been
// joined.
constexpr size_t kGroup = 8;
const char kHostHome[] = "~/src";

// `at` is taken before the bus read starts, so the time that read takes counts towards the minute.
struct Refusal {
  std::chrono::steady_clock::time_point at;
  std::string note;
};

// Guards both g_refusals and g_clock. It is not recursive.
std::mutex g_mu;
std::map<std::string, Refusal> g_refusals;
Clock g_clock;

// The replaced clock runs under g_mu, so it must not call set_host_bus_clock or
// forget_host_bus_refusals, which lock it too.
std::chrono::steady_clock::time_point now() {
  std::lock_guard lk(g_mu);
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

// The tool run on the host in `folder`, its answer checked for `kind`.
// Without an answer the error is the first line the tool printed, trimmed;
// one root's read also drops the control characters from it, and may be
// answered from the host's answer cache. A run stopped at its time limit, or
// cut at the output cap, is no answer.
enum class Read { other, one_root };
std::expected<Json, Failure> host_ondrel_answer(HostFileService& host_files, const std::string& host,
                                                const std::string& folder, const std::vector<std::string>& args,
                                                const std::string& kind, Read read = Read::other) {
  auto run = TRY(read == Read::one_root ? host_ondrel_cli_text(host_files, host, folder, args)
                                        : host_ondrel_cli_with_env(host_files, host, folder, args, {}));
  // Tested before parsing, so that a cut run is not taken for an answer even if an object can be
  // read from its output.
  if (auto short_run = cli_run_cut_short(run)) return std::unexpected(Failure(*short_run));
  auto doc = json_object_in_output(run.out);
  if (!doc) {
    // The error stream is preferred; standard output is searched only when the former holds
    // nothing but blank lines.
    std::string line = first_nonblank_line(run.err);
    if (line.empty()) line = first_nonblank_line(run.out);
    if (line.empty()) return std::unexpected(std::string("Ondrel on the host gave no answer."));
    if (read == Read::one_root) return std::unexpected(needs_you::clip_one_line(line, 240));
    return std::unexpected(text::first_chars(line, 240));
  }
  return check_host_bus_answer(host, *doc, kind);
}

std::vector<std::string> bus_list_args(size_t limit, const std::string& root) {
  return {"bus", "list", "--json", "--limit", std::to_string(limit), "--project-root", root};
}

// Empty both for a missing id and for an empty one, so the merge tests the type itself first.
std::string text_id(const Json& m) {
  return m.is_object() && m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : std::string();
}
// A message without a text timestamp gets "", sorts as the oldest and is the first to go when the
// merged list is cut.
std::string timestamp_of(const Json& m) {
  return m.is_object() && m.contains("timestamp") && m["timestamp"].is_string() ? m["timestamp"].get<std::string>()
                                                                                : std::string();
}

using RootAnswer = std::expected<Json, std::string>;

// Gives one answer per root, in the order of `roots`; the caller pairs them by index.
std::vector<RootAnswer> read_roots(HostFileService& host_files, const std::string& host,
                                   const std::vector<std::string>& roots) {
  // The batched read counts only if it answers for all the roots; otherwise the threads below read
  // them again.
  if (auto all = host_bus_lists(host_files, host, roots, kHostMessages); all && all->size() == roots.size()) {
    std::vector<RootAnswer> out;
    for (auto& a : *all)
      out.push_back(a ? check_host_bus_answer(host, *a, "bus.list") : RootAnswer(std::unexpected(a.error())));
    return out;
  }
  // Each place starts as an error, so one left unfilled could not pass for a read folder.
  std::vector<RootAnswer> out(roots.size(), std::unexpected(std::string()));
  for (size_t start = 0; start < roots.size(); start += kGroup) {
    // A reader that fails abnormally answers in its own place only.
    std::vector<ThreadHandle<RootAnswer>> group;
    // Maps the k-th started thread to its root. If roots 8 to 10 are due and 9 gets no thread,
    // places is {8, 10} and answers[1] belongs to out[10].
    std::vector<size_t> places;
    for (size_t i = start; i < std::min(roots.size(), start + kGroup); ++i) {
      // The thread holds references to the arguments and to the vector's element, not to `i`. They
      // stay valid because the group is joined before this function goes on.
      auto reader = spawn_thread([&host_files, &host, &root = roots[i]]() -> RootAnswer {
        return sentence_only(
            host_ondrel_answer(host_files, host, root, bus_list_args(kHostMessages, root), "bus.list", Read::one_root));
      });
      if (!reader) {
        out[i] = std::unexpected(reader.error());
        continue;
      }
      group.push_back(std::move(*reader));
      places.push_back(i);
    }
    auto answers = join_bus_readers(std::move(group));
    for (size_t k = 0; k < answers.size(); ++k) out[places[k]] = std::move(answers[k]);
  }
  return out;
}

// A failed snapshot: its sentence (one that begins "offline:" for a host
// that was not reached) and the host.
Json host_failure(const Failure& error, const std::optional<std::string>& host) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = error.sentence;
  if (host) r["host"] = *host;
  return r;
}

// The same length and characters as is_bus_session_id. An id that fails counts as no session; its
// agent is still listed.
bool is_app_session_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

}  // namespace

// " /srv/a/ " and "/srv/a" both become "/srv/a" and are kept once. "/" ends up empty and "~/"
// becomes "~", so both are skipped. The cap counts kept roots, so skipped ones use up no place.
std::vector<std::string> clean_host_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : roots) {
    if (out.size() >= kHostRoots) break;
    std::string r(text::trim(raw));
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty() || !(r.starts_with("/") || r.starts_with("~/")) || r.find('\0') != std::string::npos) continue;
    if (seen.insert(r).second) out.push_back(r);
  }
  return out;
}

std::expected<Json, std::string> check_host_bus_answer(const std::string& host, const Json& answer,
                                                       const std::string& kind) {
  // An error object is looked for first, so the tool's own message wins over the sentence about a
  // missing kind.
  if (auto err = cli_error_from_answer(answer)) return std::unexpected(err->message);
  if (answer.is_object() && answer.value("kind", Json()) == Json(kind)) return answer;
  return std::unexpected("Ondrel on " + host + " has no " + kind + " (needs agent-bus/1).");
}

// An empty clock brings back the steady clock.
void set_host_bus_clock(Clock clock) {
  std::lock_guard lk(g_mu);
  g_clock = std::move(clock);
}

void forget_host_bus_refusals() {
  std::lock_guard lk(g_mu);
  g_refusals.clear();
}

Json host_bus_snapshot(HostFileService& host_files, const std::string& host,
                       const std::vector<std::string>& raw_roots) {
  // A failure here ends the snapshot before the refusal memory is touched.
  auto presence = host_ondrel_answer(host_files, host, kHostHome,
                                     {"presence", "list", "--json", "--all", "--all-projects"}, "presence.list");
  if (!presence) return host_failure(presence.error(), host);

  // The entry is erased as it is taken, so a return below that skipped put_back would forget the
  // refusal.
  std::optional<Refusal> remembered;
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_refusals.find(host); it != g_refusals.end()) {
      remembered = it->second;
      g_refusals.erase(it);
    }
  }
  // Outside the block above because now() locks g_mu itself.
  const auto started = now();
  // The entry to store at the end, if any.
  std::optional<Refusal> keep;
  // Does nothing while `keep` is empty, which is how a successful full read clears an old refusal.
  auto put_back = [&] {
    if (!keep) return;
    std::lock_guard lk(g_mu);
    g_refusals[host] = *keep;
  };
  std::vector<std::string> roots = clean_host_roots(raw_roots);

  Json bus;
  std::optional<std::string> note;
  // The old entry is kept with its old time, so use does not prolong it: refused at 0 s, it serves
  // reads at 20 s and 50 s, and at 60 s the full read is tried again. Without roots there is
  // nothing to fall back on, so the full read is tried at once.
  if (remembered && started - remembered->at < kRefusalMemory && !roots.empty()) {
    note = remembered->note;
    keep = remembered;
  } else {
    auto every = host_ondrel_answer(host_files, host, kHostHome, {"bus", "list", "--json", "--all", "--limit", "300"},
                                    "bus.list");
    if (every) {
      bus = std::move(*every);
    } else if (every.error().sentence.starts_with("offline:")) {
      // A lost link, whoever worded it: the page reads the same prefix.
      keep = remembered;
      put_back();
      return host_failure(every.error(), host);
    } else {
      // Any other failure counts as a refusal. It is remembered even when there are no roots, so a
      // later call that has some can go straight to them.
      keep = Refusal{started, every.error().sentence};
      if (roots.empty()) {
        put_back();
        return host_failure(every.error(), host);
      }
      note = every.error().sentence;
    }
  }

  Json degraded;
  if (note) {
    auto answers = read_roots(host_files, host, roots);
    Json failed = Json::array();
    std::vector<Json> kept;
    for (size_t i = 0; i < roots.size(); ++i) {
      if (answers[i]) kept.push_back(*answers[i]);
      else failed.push_back(Json{{"root", roots[i]}, {"error", answers[i].error()}});
    }
    // `note` is set only when there are roots, so with nothing kept failed[0] exists.
    if (kept.empty()) {
      put_back();
      return host_failure(*note + " Reading each of " + std::to_string(roots.size()) +
                              " project(s) failed too: " + failed[0]["error"].get<std::string>(),
                          host);
    }
    degraded = Json::object();
    degraded["reason"] = *note;
    degraded["roots"] = roots.size();
    degraded["failed"] = failed;
    std::vector<Json> merged;
    // Shared by all the folders: a message listed under two roots is kept once, from the earlier
    // root.
    std::set<std::string> ids;
    for (const auto& a : kept) {
      auto it = a.find("messages");
      if (it == a.end() || !it->is_array()) continue;
      for (const auto& m : *it) {
        // Messages without a text id are never taken for repeats.
        if (m.is_object() && m.contains("id") && m["id"].is_string() && !ids.insert(text_id(m)).second) continue;
        merged.push_back(m);
      }
    }
    // Oldest first, as the tool lists them, because the loop at the end reverses the list. Equal
    // timestamps keep their order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Json& a, const Json& b) { return timestamp_of(a) < timestamp_of(b); });
    // Drops from the front, the oldest: of 450 messages the first 150 go.
    if (merged.size() > kHostMessages) merged.erase(merged.begin(), merged.end() - kHostMessages);
    bus = Json{{"kind", "bus.list"}, {"messages", merged}};
  }
  put_back();

  // Filled by the loop over the agents and read by the one over the messages, so the agents must
  // come first.
  AgentSessions sessions;
  Json agents = Json::array();
  Json entries = presence->contains("agents") && (*presence)["agents"].is_array() ? (*presence)["agents"]
                                                                                  : Json::array();
  for (const auto& e : entries) {
    // Null for an entry that is not an object, so the agent_id lookup below is reached for objects
    // only.
    Json app = e.is_object() && e.contains("app_session_id") ? e["app_session_id"] : Json(nullptr);
    std::optional<std::string> session;
    if (is_app_session_id(app)) {
      session = app.get<std::string>();
      if (e.contains("agent_id") && e["agent_id"].is_string()) sessions[e["agent_id"].get<std::string>()] = *session;
    }
    Json r = agent_record_from_presence(e, session);
    r["machine"] = host;
    agents.push_back(std::move(r));
  }
  Json list = bus.contains("messages") && bus["messages"].is_array() ? bus["messages"] : Json::array();
  Json messages = Json::array();
  // Newest first: the companion lists oldest first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Json m = bus_message_fields(*it, sessions);
    m["machine"] = host;
    messages.push_back(std::move(m));
  }
  Json r = Json::object();
  r["ok"] = true;
  r["host"] = host;
  r["agents"] = std::move(agents);
  r["messages"] = std::move(messages);
  // The key is present only when the folders were read one by one.
  if (!degraded.is_null()) r["degraded"] = std::move(degraded);
  return r;
}

}  // namespace ondrel::bus
