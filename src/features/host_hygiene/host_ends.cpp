#include "features/host_hygiene/host_ends.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/host_hygiene/host_files.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/text_util.hpp"
#include "features/remote_move/host_runs.hpp"

namespace ondrel::host_hygiene {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool id_chars_ok(std::string_view id, size_t max) {
  if (id.empty() || id.size() > max) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

const std::string kHostDir = "\"$HOME\"/'.local/share/reror-oradod'/";

// ---- the owed ends, one lock for the list and one for the runs (taken in
// that order, never the other way round)

std::mutex g_list_mu;
std::vector<PendingEnd> g_list;
bool g_loaded = false;

std::mutex g_runs_mu;
std::map<std::pair<std::string, std::string>, HostRun> g_runs;

std::mutex g_swept_mu;
std::set<std::string> g_swept;

void forget_run(const std::string& host, const std::string& id) {
  std::lock_guard lk(g_runs_mu);
  g_runs.erase({host, id});
}

// A JSON list of the ends still owed, kept private. A damaged file reads as
// none and stays in place until the next save replaces or removes it.
constexpr JsonStoreRules kEndsStore{.max_bytes = 1u << 20, .keep_damaged = true};

std::optional<fs::path> ends_file() { return move::app_data_file_path(kHostEndsFileName); }

// The saved ends of a file's list; none when an element is not a saved end
// (not an object, a required field missing or of the wrong type, a run that
// does not read), as the list as a whole then does not read.
std::optional<std::vector<move::SavedEnd>> saved_ends_of(const Json& doc) {
  std::vector<move::SavedEnd> saved;
  for (const auto& e : doc) {
    if (!e.is_object() || !e.contains("host") || !e["host"].is_string() || !e.contains("id") || !e["id"].is_string() ||
        !e.contains("tries"))
      return std::nullopt;
    auto tries = json::read_integer<uint8_t>(e["tries"]);
    if (!tries) return std::nullopt;
    move::SavedEnd s{e["host"].get<std::string>(), e["id"].get<std::string>(), *tries, std::nullopt};
    if (e.contains("run") && !e["run"].is_null()) {
      auto run = host_run_from_json(e["run"]);
      if (!run) return std::nullopt;
      s.run = std::move(*run);
    }
    saved.push_back(std::move(s));
  }
  return saved;
}

// Under the list lock.
void load_locked() {
  if (g_loaded) return;
  g_loaded = true;
  auto path = ends_file();
  if (!path) return;
  auto read = read_json_store(*path, kEndsStore, [](const StoredJson& stored) -> std::expected<void, std::string> {
    if (!stored.value.is_array()) return std::unexpected(std::string("not a list"));
    return {};
  });
  if (!read || !read->stored) return;
  auto parsed = saved_ends_of(read->stored->value);
  if (!parsed) return;
  auto saved = move::keep_valid_saved_ends(std::move(*parsed));
  std::lock_guard lk(g_runs_mu);
  for (auto& s : saved) {
    if (g_list.size() >= kMaxPendingEnds) break;
    if (s.run) g_runs[{s.host, s.id}] = *s.run;
    g_list.push_back({s.host, s.id, s.tries});
  }
}

// Under the list lock.
void save_locked() {
  Json arr = Json::array();
  {
    std::lock_guard lk(g_runs_mu);
    for (const auto& e : g_list) {
      auto it = g_runs.find({e.host, e.id});
      arr.push_back(Json{{"host", e.host},
                         {"id", e.id},
                         {"tries", e.tries},
                         {"run", it == g_runs.end() ? Json(nullptr) : host_run_to_json(it->second)}});
    }
  }
  auto path = ends_file();
  if (!path) return;
  if (arr.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
    return;
  }
  if (auto w = write_json_file_atomic(*path, arr); !w)
    log_line("hygiene", "the pending host ends could not be saved: %s", w.error().sentence.c_str());
}

// A failed attempt: the entry goes back with one more try, or is given up
// at the tenth. True when it goes back.
bool count_failure(PendingEnd& e) {
  e.tries = static_cast<uint8_t>(e.tries + 1);
  if (e.tries < kMaxEndTries) return true;
  forget_run(e.host, e.id);
  log_line("hygiene", "gave up ending the tmux session of %s on %s", e.id.c_str(), e.host.c_str());
  return false;
}

}  // namespace

bool has_host_files(std::string_view id) { return id_chars_ok(id, 64); }

std::string host_end_script(std::string_view id) {
  std::string s = "tmux -L cloud kill-session -t =" + tmux_safe_name(id) + " 2>/dev/null; ";
  if (has_host_files(id)) {
    const std::string i(id);
    s += "rm -f " + kHostDir + "cloud-mcp-" + i + "-*.json " + kHostDir + "settings-" + i + ".json " + kHostDir +
         launch_script_name(id) + "; ";
  }
  s += "true\n";
  return s;
}

void hygiene_end_host_session(const std::string& host, const std::string& id) {
  if (!is_valid_host_name(host)) return;
  (void)run_host_bash(host, host_end_script(id), 15s);
}

void end_host_session_or_defer(const std::string& host, const std::string& id, const std::optional<HostRun>& run) {
  if (!is_valid_host_name(host)) return;
  auto ran = run_host_bash(host, host_end_script(id), 15s);
  if (ran && ran->success) return;
  if (id_chars_ok(id, 128)) add_pending_end(host, id, run);
}

std::string sweep_script(const std::vector<std::string>& keep) {
  const std::string k = joined_ids(keep, has_host_files);
  std::string s;
  s += "d=\"$HOME/.local/share/reror-oradod\"\n";
  s += "[ -d \"$d\" ] && cd \"$d\" || { echo 'SWEPT 0'; exit 0; }\n";
  s += "keep=' " + k + " '\n";
  s += "live=\" $(tmux -L cloud list-sessions -F '#{session_name}' 2>/dev/null | sed -n 's/^cloud-//p' | tr '\\n' ' ') "
       "\"\n";
  s += "n=0\n";
  s += "for f in $(find . -maxdepth 1 -type f \\( -name 'settings-*.json' -o -name 'cloud-mcp-*.json' -o -name "
       "'launch-*.sh' \\) -mmin +60 | sed 's|^\\./||'); do\n";
  s += "  case \"$f\" in settings-*) id=${f#settings-}; id=${id%.json} ;; launch-*) id=${f#launch-}; id=${id%.sh} ;; "
       "*) id=${f#cloud-mcp-}; id=${id%.json}; id=${id%-*} ;; esac\n";
  s += "  case \"$keep$live\" in *\" $id \"*) continue ;; esac\n";
  s += "  rm -f -- \"$f\" && n=$((n+1))\n";
  s += "done\n";
  s += "for a in $(find att -mindepth 1 -maxdepth 1 -type d -mmin +60 2>/dev/null | sed 's|^att/||'); do\n";
  s += "  case \"$a\" in *[!A-Za-z0-9-]*) continue ;; esac\n";
  s += "  case \"$keep$live\" in *\" $a \"*) continue ;; esac\n";
  s += "  rm -rf -- \"att/$a\" && n=$((n+1))\n";
  s += "done\n";
  s += "find . -maxdepth 1 -type f \\( -name '*.json.cloud-*' -o -name 'launch-*.sh.cloud-*' \\) -mmin +60 -exec rm "
       "-f {} + 2>/dev/null\n";
  s += "echo \"SWEPT $n\"\n";
  return s;
}

SweepResult sweep_host_session_files(const std::string& host, const std::vector<std::string>& keep) {
  if (!is_valid_host_name(host)) return {};
  {
    std::lock_guard lk(g_swept_mu);
    if (!g_swept.insert(host).second) return {};
  }
  auto ran = run_host_bash(host, sweep_script(keep), 30s);
  if (!ran || !ran->success) return {};
  // The lines are views of the text, which must outlive the loop.
  const std::string out = text::utf8_lossy(ran->out);
  for (auto line : lines_of(out)) {
    if (!line.starts_with("SWEPT ")) continue;
    if (auto n = parse_unsigned<uint64_t>(text::trim(line.substr(6)))) return {true, *n};
  }
  return {};
}

// ---------------------------------------------------------------- owed ends

std::vector<PendingEnd> pending_host_ends() {
  std::lock_guard lk(g_list_mu);
  load_locked();
  return g_list;
}

std::optional<HostRun> pending_end_run(const std::string& host, const std::string& id) {
  {
    std::lock_guard lk(g_list_mu);
    load_locked();
  }
  std::lock_guard lk(g_runs_mu);
  auto it = g_runs.find({host, id});
  if (it == g_runs.end()) return std::nullopt;
  return it->second;
}

void add_pending_end(const std::string& host, const std::string& id, const std::optional<HostRun>& run) {
  if (!is_valid_host_name(host) || !id_chars_ok(id, 128)) return;
  std::lock_guard lk(g_list_mu);
  load_locked();
  for (const auto& e : g_list)
    if (e.host == host && e.id == id) return;
  if (g_list.size() >= kMaxPendingEnds) {
    forget_run(g_list.front().host, g_list.front().id);
    g_list.erase(g_list.begin());
  }
  g_list.push_back({host, id, 0});
  {
    std::lock_guard rk(g_runs_mu);
    if (run && run->alias == host && is_valid_host_run(*run)) g_runs[{host, id}] = *run;
    else g_runs.erase({host, id});
  }
  save_locked();
}

void drop_pending_end_on_start(const std::string& host, const std::string& id) {
  std::lock_guard lk(g_list_mu);
  load_locked();
  const size_t before = g_list.size();
  std::erase_if(g_list, [&](const PendingEnd& e) { return e.host == host && e.id == id; });
  forget_run(host, id);
  if (g_list.size() != before) save_locked();
}

bool end_pending_host_session(const std::string& host, const std::string& id) {
  // Ids and aliases come back from a file: checked again before they reach
  // a shell line.
  if (!is_valid_host_name(host) || !id_chars_ok(id, 128)) return false;
  std::optional<HostRun> run;
  {
    std::lock_guard lk(g_runs_mu);
    if (auto it = g_runs.find({host, id}); it != g_runs.end()) run = it->second;
  }
  std::string script;
  if (!run || run->alias != host || !is_valid_host_run(*run)) script = host_end_script(id);
  else script = move::end_host_session_if_same(host_run_tmux(*run), id, *run);
  auto ran = run_host_bash(host, script, 10s);
  return ran && ran->success;
}

size_t retry_pending_ends(const std::set<std::string>& live, const std::set<std::string>& visited) {
  std::vector<PendingEnd> taken;
  bool changed = false;
  {
    std::lock_guard lk(g_list_mu);
    load_locked();
    const size_t before = g_list.size();
    std::erase_if(g_list, [&](const PendingEnd& e) {
      if (!live.contains(e.id)) return false;
      forget_run(e.host, e.id);
      return true;
    });
    changed = g_list.size() != before;
    for (auto it = g_list.begin(); it != g_list.end() && taken.size() < 4;) {
      if (visited.contains(it->host)) {
        taken.push_back(std::move(*it));
        it = g_list.erase(it);
      } else {
        ++it;
      }
    }
    changed = changed || !taken.empty();
  }
  size_t ended = 0;
  for (auto& e : taken) {
    if (end_pending_host_session(e.host, e.id)) {
      forget_run(e.host, e.id);
      ++ended;
      continue;
    }
    if (count_failure(e)) {
      std::lock_guard lk(g_list_mu);
      g_list.push_back(e);
    }
  }
  if (changed) {
    std::lock_guard lk(g_list_mu);
    save_locked();
  }
  return ended;
}

void settle_host_pending_ends(const std::string& host, const std::set<std::string>& live) {
  std::vector<PendingEnd> taken;
  {
    std::lock_guard lk(g_list_mu);
    load_locked();
    for (auto it = g_list.begin(); it != g_list.end();) {
      if (it->host == host) {
        taken.push_back(std::move(*it));
        it = g_list.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  bool failed = false;
  std::vector<PendingEnd> kept;
  for (auto& e : taken) {
    if (live.contains(e.id) || host_run_for(remote_data_dir(), e.id)) {
      forget_run(e.host, e.id);
      continue;
    }
    if (failed || std::chrono::steady_clock::now() - started >= 20s) {
      kept.push_back(std::move(e));
      continue;
    }
    if (end_pending_host_session(e.host, e.id)) {
      forget_run(e.host, e.id);
      continue;
    }
    failed = true;
    if (count_failure(e)) kept.push_back(std::move(e));
  }
  std::lock_guard lk(g_list_mu);
  for (auto& e : kept) g_list.push_back(std::move(e));
  save_locked();
}

void reset_host_ends_for_tests() {
  std::lock_guard lk(g_list_mu);
  g_list.clear();
  g_loaded = false;
  {
    std::lock_guard rk(g_runs_mu);
    g_runs.clear();
  }
  std::lock_guard sk(g_swept_mu);
  g_swept.clear();
}

}  // namespace ondrel::host_hygiene
