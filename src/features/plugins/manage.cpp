/*
 * Switches configured MCP servers off and on and removes them with a delay, keeping its state in
 * JSON record lists: disabled.json for servers taken out of their file, pending.json for scheduled
 * removals, tests.json for test results. server_record_key ties a server to its records.
 * Scheduling leaves the configuration alone and only stores a due time, undo drops that record,
 * and settle_pending later edits the file. The lock is a std::mutex, so the helpers that write
 * records rely on their caller holding it and must not take it themselves.
 */
#include "features/plugins/manage.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "features/plugins/codex.hpp"
#include "features/plugins/edit.hpp"
#include "features/plugins/records.hpp"
#include "features/plugins/servers.hpp"

namespace ondrel::plugins {

namespace fs = std::filesystem;

namespace {

// The pointer leads into `v`, so it is good only while that value lives; null covers a missing
// member and one of another type alike.
const std::string* str_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A server taken out of its file in the file's own format.
std::expected<void, std::string> take_out_server(const ConfigLocation& loc, const std::string& name) {
  if (loc.toml) return sentence_only(edit_server_file(loc, codex_remove_step(loc.file, name)));
  TRY(remove_server_from_file(loc, name));
  return {};
}

// Empty text stands for no folder, and settle_pending reads it back that way when it rebuilds the
// record key.
std::string cwd_text(const std::optional<fs::path>& project, const std::string& scope) {
  return project && scope != "user" ? folder_text(*project) : "";
}

// Drops the records of `key` from a record file; whether any went.
std::expected<bool, Failure> drop_from(const fs::path& file, const std::string& key) {
  bool dropped = false;
  auto kept = drop_records(read_record_list(file), key, &dropped);
  if (!dropped) return false;
  TRY(write_record_list(file, kept));
  return true;
}

std::expected<void, std::string> project_checks(const ConfigPaths& paths, const std::optional<fs::path>& project,
                                                const std::string& scope) {
  // Past these checks a "local" or "project" scope has a project, which is what lets
  // set_server_enabled dereference it.
  if (scope != "local" && scope != "project") return {};
  if (!project) return std::unexpected("Pick a project for a project server.");
  return check_project_folder(paths.workspace_file, *project);
}

std::expected<void, Failure> turn_off_by_record(const ConfigPaths& paths, const ConfigLocation& loc,
                                                const std::optional<fs::path>& project, const std::string& name,
                                                const std::string& key) {
  fs::path disabled = paths.records_dir / "disabled.json";
  auto records = read_record_list(disabled);
  // Off already: the record keeps its entry, and a server of the same name
  // written into the file since then stays where it is.
  if (find_record(records, key)) return {};
  auto entry = entry_in_file(loc, name);
  if (!entry) return std::unexpected(entry.error());
  auto record = [&](const Json& e) {
    return Json{{"key", key},   {"agent", loc.agent}, {"scope", loc.scope}, {"cwd", cwd_text(project, loc.scope)},
                {"name", name}, {"entry", e},         {"at", now_ms()}};
  };
  // The entry is recorded before it leaves the file, so an interruption between the two writes
  // leaves it in both places rather than in neither.
  auto first = drop_records(records, key);
  first.push_back(record(*entry));
  TRY(write_record_list(disabled, first));
  auto taken = remove_server_from_file(loc, name);
  if (!taken) {
    (void)drop_from(disabled, key);
    return std::unexpected(taken.error());
  }
  // Written again with the entry that was really taken out, which can differ from the one read
  // earlier if another program changed the file in between.
  auto final_list = drop_records(records, key);
  final_list.push_back(record(*taken));
  TRY(write_record_list(disabled, final_list));
  return {};
}

std::expected<void, Failure> turn_on_by_record(const ConfigPaths& paths, const ConfigLocation& loc,
                                               const std::string& name, const std::string& key) {
  fs::path disabled = paths.records_dir / "disabled.json";
  auto records = read_record_list(disabled);
  const Json* rec = find_record(records, key);
  if (!rec) return std::unexpected(name + " is not turned off.");
  Json entry = rec->is_object() && rec->contains("entry") ? (*rec)["entry"] : Json::object();
  // File first, record second: if adding fails, the early return keeps the record, which holds the
  // saved entry.
  TRY(add_server_to_file(loc, name, entry));
  TRY(write_record_list(disabled, drop_records(read_record_list(disabled), key)));
  return {};
}

}  // namespace

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, ms.count());
}

// A record is kept only while its due time is a whole number greater than `now`; one without a
// usable time counts as due instead of waiting forever. With now = 1000, a due of 1001 is kept,
// while 1000, 1001.5 and the text "2000" are due.
std::pair<std::vector<Json>, std::vector<Json>> split_due(const std::vector<Json>& records, bool all, int64_t now) {
  std::pair<std::vector<Json>, std::vector<Json>> out;
  for (const auto& r : records) {
    bool keep = false;
    if (!all && r.is_object())
      if (auto d = r.find("due"); d != r.end() && d->is_number()) {
        // Unsigned values are compared as unsigned, because one above the int64_t range would turn
        // negative when read as signed and look overdue.
        if (d->is_number_integer())
          keep = d->is_number_unsigned() ? d->get<uint64_t>() > static_cast<uint64_t>(now) : d->get<int64_t>() > now;
        else if (const double v = d->get<double>(); std::isfinite(v) && v == std::floor(v))
          keep = v > static_cast<double>(now);
      }
    (keep ? out.second : out.first).push_back(r);
  }
  return out;
}

// The lock is held from reading the list to rewriting it, so an undo comes either before the whole
// run or after it. Each due record gets one attempt: the rewrite stores only the kept ones, also
// when a removal failed and left a sentence.
std::vector<std::string> settle_pending(const ConfigPaths& paths, bool all) {
  std::lock_guard lock(plugins_lock());
  std::vector<std::string> failures;
  fs::path pending_file = paths.records_dir / "pending.json";
  auto records = read_record_list(pending_file);
  if (records.empty()) return failures;
  auto [due, kept] = split_due(records, all, now_ms());
  for (const auto& rec : due) {
    const std::string *agent = str_member(rec, "agent"), *scope = str_member(rec, "scope"),
                      *name = str_member(rec, "name"), *cwd = str_member(rec, "cwd");
    if (!agent || !scope || !name) continue;
    std::optional<fs::path> folder;
    if (cwd && !cwd->empty()) folder = fs::path(*cwd);
    auto loc = server_location(paths, *agent, *scope, folder);
    if (!loc) {
      failures.push_back(loc.error());
      continue;
    }
    std::string key = server_record_key(*agent, *scope, folder, *name);
    fs::path disabled = paths.records_dir / "disabled.json";
    // A turned-off server has its entry in disabled.json, so dropping that record is the removal;
    // a server of the same name now in the file is not touched.
    if (find_record(read_record_list(disabled), key)) {
      if (auto d = drop_from(disabled, key); !d) {
        failures.push_back(d.error().sentence);
        continue;
      }
    } else if (auto removed = take_out_server(*loc, *name); !removed) {
      failures.push_back(removed.error());
      continue;
    }
    if (auto t = drop_from(paths.records_dir / "tests.json", key); !t) failures.push_back(t.error().sentence);
  }
  if (!due.empty())
    if (auto w = write_record_list(pending_file, kept); !w) failures.push_back(w.error().sentence);
  return failures;
}

// The paths are worked out on the calling thread and held by the closure, which so keeps no
// reference to `app_data`. Passing true ignores the due times.
void start_pending_settle(const fs::path& app_data) {
  (void)start_named_thread("", [paths = claude_config_paths(app_data)] { (void)settle_pending(paths, true); });
}

std::expected<RemovalDue, Failure> schedule_server_removal(const ConfigPaths& paths,
                                                           const std::optional<fs::path>& project,
                                                           const std::string& agent, const std::string& scope,
                                                           const std::string& name) {
  TRY(server_location(paths, agent, scope, project));
  // A project's servers only for a folder that is one of the projects.
  TRY(project_checks(paths, project, scope));
  auto view = read_mcp_servers(paths, project, false);
  bool found = std::any_of(view.servers.begin(), view.servers.end(), [&](const ServerRecord& s) {
    return s.agent == agent && s.scope == scope && s.name == name && s.editable;
  });
  if (!found) return std::unexpected(name + " is not configured any more.");
  std::string key = server_record_key(agent, scope, project, name);
  int64_t due = now_ms() + kRemoveGraceMs;
  std::lock_guard lock(plugins_lock());
  fs::path file = paths.records_dir / "pending.json";
  // An earlier record of the same server is replaced, so asking twice restarts the wait: requests
  // at 10000 and 12000 leave one record, due at 17000.
  auto records = drop_records(read_record_list(file), key);
  records.push_back(Json{{"key", key},
                         {"agent", agent},
                         {"scope", scope},
                         {"cwd", cwd_text(project, scope)},
                         {"name", name},
                         {"due", due}});
  TRY(write_record_list(file, records));
  return RemovalDue{due};
}

std::expected<Json, Failure> schedule_removal(const ConfigPaths& paths, const std::optional<fs::path>& project,
                                              const std::string& agent, const std::string& scope,
                                              const std::string& name) {
  return write_record(TRY(schedule_server_removal(paths, project, agent, scope, name)));
}

// False means no record was waiting, for instance because the removal was already carried out. The
// configuration needs no repair, as scheduling did not change it.
std::expected<bool, Failure> undo_removal(const ConfigPaths& paths, const std::optional<fs::path>& project,
                                          const std::string& agent, const std::string& scope, const std::string& name) {
  std::lock_guard lock(plugins_lock());
  return drop_from(paths.records_dir / "pending.json", server_record_key(agent, scope, project, name));
}

std::expected<void, Failure> set_server_enabled(const ConfigPaths& paths, const std::optional<fs::path>& project,
                                                const std::string& agent, const std::string& scope,
                                                const std::string& name, bool on) {
  auto loc = TRY(server_location(paths, agent, scope, project));
  TRY(project_checks(paths, project, scope));
  if (auto fixed = no_switch_text(agent, scope)) return std::unexpected(*fixed);
  std::lock_guard lock(plugins_lock());
  // Three ways to switch: TOML files get an edit step, Claude's project servers go through
  // set_claude_project_server_off, which takes the off state and hence `!on`, and the rest move
  // between their file and disabled.json.
  if (loc.toml) return edit_config_file(loc.file, codex_set_enabled_step(loc.file, name, on));
  if (agent == "claude" && scope == "project") return set_claude_project_server_off(paths, *project, name, !on);
  std::string key = server_record_key(agent, scope, project, name);
  return on ? turn_on_by_record(paths, loc, name, key) : turn_off_by_record(paths, loc, project, name, key);
}

}  // namespace ondrel::plugins
