/*
 * Answers the cloud status of a folder on this computer or on a host. A local read asks the
 * running service first and falls back to the command line tool; a host read runs the host's own
 * tool. Both share one cache, whose entries carry the account generation they were read under. The
 * generation is noted before a read and compared after it, so a status read across an account
 * change is read again and, if it changes once more, replaced by an account-changed answer.
 */
#include "features/cloud/status_view.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/cloud/status_object.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;
// Applies to each request or run by itself, so the two runs of cli_read may take about 50 seconds
// together.
constexpr auto kCloudLimit = std::chrono::seconds(25);
constexpr auto kStatusLife = std::chrono::seconds(60);

Json not_installed() {
  return Json{{"ok", false}, {"code", "not_installed"}, {"error", "Ondrel is not installed on this computer."}};
}
Json needs_update() {
  return Json{{"ok", false},
              {"code", "needs_update"},
              {"error", "This Ondrel has no cloud command. Update it in Settings › Ondrel."}};
}

Json cli_read(const std::string& folder) {
  auto run = run_ondrel_cli({"cloud", "status", "--json"}, folder, std::nullopt, kCloudLimit);
  // Told apart by its words: the runner's own "was not found" and the
  // system's "No such file or directory" both mean there is no tool to run.
  if (!run)
    return is_cli_missing_error(run.error().sentence) ? not_installed()
                                                      : Json{{"ok", false}, {"error", run.error().sentence}};
  // An answer cut at the output cap is no status, as on a host.
  if (run->stdout_cut) return Json{{"ok", false}, {"error", "Ondrel wrote more than 16 MiB"}};
  // The JSON decides, whatever the exit code was. The second run only adds the human text; if it
  // fails, the status is built from the JSON alone.
  if (json_object_in_output(run->stdout_bytes)) {
    auto human = run_ondrel_cli({"cloud", "status"}, folder, std::nullopt, kCloudLimit);
    std::string first(text::trim_end(run->stdout_bytes));
    return build_cloud_status(first + "\n@@ONDREL-CLOUD-HUMAN@@\n" + (human ? human->stdout_bytes : std::string()));
  }
  // The program started but printed only that the tool is missing (a
  // launcher left behind by an uninstall, whose target is gone): no code
  // comes with that, only its own words on standard error.
  if (is_cli_missing_error(run->stderr_bytes) && text::trim(run->stdout_bytes).empty()) return not_installed();
  // Reached only when there was no JSON object, so a warning with these words beside a good answer
  // does no harm.
  if (text::ascii_lower(run->stderr_bytes).find("unknown command") != std::string::npos) return needs_update();
  Json status = build_cloud_status(run->stdout_bytes);
  if (!text::trim(run->stderr_bytes).empty()) {
    std::string_view err = run->stderr_bytes;
    size_t start = 0;
    // The status built above is a failure, its error taken from standard output. The first
    // non-blank line of standard error replaces that, as it more likely tells the reason.
    while (start <= err.size()) {
      size_t lf = err.find('\n', start);
      auto line = text::trim(err.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
      if (!line.empty()) {
        status["error"] = text::first_chars(line, 240);
        break;
      }
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  return status;
}

// The last component of a path, trailing "/" and "." ignored; empty for "/"
// or a path that ends in "..".
std::string last_path_component(std::string_view path) {
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == ".") return {};
    if (path.ends_with("/.")) {
      // Only the "." is removed; the next round strips the slash. "/a/proj/./" becomes "/a/proj/."
      // and then "/a/proj/", which gives "proj".
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  return last == ".." ? std::string() : std::string(last);
}

// Every way in which the service gives no usable answer ends in cli_read: no route, a route that
// does not fit, no connection, an unreadable answer or the code "no_project". Any other error the
// service reports is returned as its answer, without trying the tool.
Json daemon_or_cli(const std::optional<Json>& route, const std::string& folder, bool project_given) {
  if (route) {
    std::optional<std::string> path;
    // A project read needs a route that accepts project_root, else the folder would be lost. A
    // read without a project must not use a route that demands one.
    if (project_given) {
      auto params = route->find("params");
      if (params != route->end() && params->is_array() &&
          std::find(params->begin(), params->end(), Json("project_root")) != params->end())
        path = route_path(*route, std::nullopt, {{"project_root", folder}});
    } else if (route->value("project", Json()) != Json(true)) {
      path = route_path(*route, std::nullopt, {});
    }
    if (path)
      if (auto handle = connect_service(false)) {
        auto got = service_get_path(handle->socket, *path, "cloud.status", kCloudLimit);
        if (got.kind == GetOutcome::Kind::Answered)
          if (auto status = read_cloud_status_answer(got.answer.text, project_given);
              status && status->value("code", Json()) != Json("no_project"))
            return *status;
      }
  }
  return cli_read(folder);
}

}  // namespace

namespace {

// An account change removes what was read for the account that ended; an
// entry stored under a later generation stays.
void drop_ended_statuses(uint64_t ended) {
  auto& c = cloud_status_cache();
  std::lock_guard lk(c.mu);
  std::erase_if(c.entries, [&](const auto& e) { return e.second.generation == ended; });
}

}  // namespace

GenerationCache& cloud_status_cache() {
  static GenerationCache cache;
  // The static makes the hook register once, at the first use of the cache and thus before any
  // entry can be stored.
  static const bool hooked = (on_account_change(AccountCache::cloud_status, &drop_ended_statuses), true);
  (void)hooked;
  return cache;
}

void drop_cloud_status_cache() {
  auto& c = cloud_status_cache();
  std::lock_guard lk(c.mu);
  c.entries.clear();
}

bool cache_store_if_current(GenerationCache& cache, uint64_t generation, const std::string& folder,
                            const Json& status) {
  std::lock_guard lk(cache.mu);
  // Compared under the lock that drop_ended_statuses also takes, so that removal cannot run
  // between this check and the store.
  if (generation != account_generation()) return false;
  cache.entries[folder] = StatusCacheEntry{std::chrono::steady_clock::now(), generation, status};
  return true;
}

std::optional<Json> cloud_status_cache_get(const std::string& folder) {
  auto& c = cloud_status_cache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(folder);
  // An entry is good for less than 60 seconds, so one of exactly 60 is a miss. Stale entries are
  // not erased here; the next store for the folder overwrites them. The steady clock keeps changes
  // of the system time out of this.
  if (it == c.entries.end() || it->second.generation != account_generation() ||
      std::chrono::steady_clock::now() - it->second.at >= kStatusLife)
    return std::nullopt;
  return it->second.status;
}

// None means that the text is not an answer under this contract, which tells the caller to try
// another way. An error reported under the contract is an answer and comes back as an object with
// ok = false and its code.
std::optional<Json> read_cloud_status_answer(const std::string& text, bool with_project) {
  auto a = json_object_in_output(text);
  if (!a || a->value("contract", Json()) != Json(kLocalReadContract)) return std::nullopt;
  if (auto err = cli_error_from_answer(*a)) return Json{{"ok", false}, {"error", err->message}, {"code", err->code}};
  if (!a->contains("workspace") || !a->contains("project")) return std::nullopt;
  // Gives the common members. The text normally has no human part, so workspace, project and
  // capture are set again below from the answer's own members.
  Json s = build_cloud_status(text);
  if (const Json* ws = &(*a)["workspace"]; ws->is_object())
    if (auto name = ws->find("name"); name != ws->end() && name->is_string()) s["workspace"] = *name;
  const Json& p = (*a)["project"];
  if (!with_project || !p.is_object()) {
    s["project"] = nullptr;
  } else {
    std::string name;
    if (auto root = p.find("root"); root != p.end() && root->is_string()) {
      name = text::utf8_lossy(last_path_component(root->get<std::string>()));
    }
    auto vault = p.find("vault");
    // A missing "linked" counts as linked; only an explicit false makes a project with a vault
    // unshared.
    const bool shared = vault != p.end() && vault->is_string() && !vault->get<std::string>().empty() &&
                        p.value("linked", Json()) != Json(false);
    if (shared) s["project"] = Json{{"name", name}, {"shared", true}, {"vault", *vault}};
    else
      s["project"] = Json{
          {"name", name}, {"shared", false}, {"vault", nullptr}, {"waiting", false}, {"note", "not shared yet"}};
  }
  // Run again because the project was replaced after build_cloud_status had applied the step to
  // its own.
  vault_step(s);
  auto capture = a->find("capture");
  s["capture"] = capture != a->end() && capture->is_object() ? *capture : Json(nullptr);
  // cloud_status_view looks for this mark to decide whether the team stop must be asked from the
  // tool.
  s["via"] = "socket";
  return s;
}

// Tries the newer, contract-bound command first. If its output is no such answer but holds a JSON
// object, that object is used; otherwise the plain JSON command runs. The human text comes last,
// so up to three runs are made, one after another. Unlike in cli_read, a failed human run fails
// the whole status.
Json cloud_status_on_host(HostFileService& host_files, const std::string& host, const std::string& folder) {
  // The host's companion holds the host's own sign-in: while the host is
  // offline its last answer is still the host's status. A run stopped at its
  // time limit, or cut at the output cap, answered nothing.
  auto run = [&](std::vector<std::string> args) -> std::expected<CliTextResult, Failure> {
    auto r = TRY(host_ondrel_cli_text(host_files, host, folder, args));
    if (auto short_run = cli_run_cut_short(r)) return std::unexpected(Failure(*short_run));
    return r;
  };
  auto first = run(host_cloud_status_args());
  if (!first) return Json{{"ok", false}, {"error", first.error().sentence}};
  if (auto s = read_cloud_status_answer(first->out, true)) return *s;
  std::string json_out = first->out, err_out = first->err;
  if (!json_object_in_output(first->out)) {
    auto plain = run({"cloud", "status", "--json"});
    if (!plain) return Json{{"ok", false}, {"error", plain.error().sentence}};
    json_out = plain->out;
    err_out = plain->err;
  }
  auto human = run({"cloud", "status"});
  if (!human) return Json{{"ok", false}, {"error", human.error().sentence}};
  Json s = build_cloud_status(std::string(text::trim_end(json_out)) + "\n" + std::string(kHumanMarker) + "\n" +
                              human->out);
  // err_out belongs to the run whose output was used, so the error shown comes from that same run.
  if (s.value("ok", Json()) == Json(false) && !text::trim(err_out).empty()) {
    std::string_view line = err_out;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    s["error"] = clip_one_line(line, 240);
  }
  return s;
}

Json cloud_status_body(HostFileService& host_files, const std::optional<std::string>& host,
                       const std::optional<std::string>& folder, bool force) {
  if (!host) return cloud_status_view(folder, force);
  auto with_host = [&](Json a) {
    a["host"] = *host;
    return a;
  };
  if (!folder) return with_host(Json{{"ok", false}, {"error", "folder not found on the host"}});
  // Checked before the cache is asked, so a folder that has gone is reported at once and not
  // hidden by an entry still young enough.
  if (auto bad = run_cli_read_on_host(host_files, host, *folder))
    return with_host(Json{{"ok", false}, {"error", *bad}});
  // The NUL between host and folder keeps host entries apart from local ones, whose keys are plain
  // paths without a NUL. It also keeps two host and folder pairs from running together into one
  // key.
  const std::string key = *host + std::string(1, '\0') + *folder;
  if (!force)
    if (auto hit = cloud_status_cache_get(key)) return *hit;
  uint64_t gen = account_generation();
  Json s = cloud_status_on_host(host_files, *host, *folder);
  bool current = true;
  // One second try under the new generation. If the account changes during that as well, the
  // answer says so and is not stored.
  if (account_generation() != gen) {
    gen = account_generation();
    s = cloud_status_on_host(host_files, *host, *folder);
    if (account_generation() != gen) {
      s = account_changed_answer(Json{{"connected", false}});
      current = false;
    }
  }
  // Added before the store, so a cache hit already carries its host.
  s = with_host(std::move(s));
  // A host's companion may be signed in elsewhere: its answer is that host's,
  // never this computer's account.
  if (current && s.value("ok", Json()) == Json(true)) cache_store_if_current(cloud_status_cache(), gen, key, s);
  return s;
}

Json cloud_status_view(const std::optional<std::string>& project, bool force) {
  std::string folder;
  if (project) {
    std::string t(text::trim(*project));
    std::error_code ec;
    // The system would read a path only up to a NUL, so it names no folder.
    if (!t.empty() && t.find('\0') == std::string::npos && fs::is_directory(t, ec)) folder = t;
  }
  // A folder that is not there is read in the home folder, still as a
  // project's read.
  const bool project_given = project.has_value();
  if (folder.empty()) folder = home_dir_or_root();
  // force skips only the lookup; the fresh status is stored all the same.
  if (!force)
    if (auto hit = cloud_status_cache_get(folder)) return *hit;
  auto route = find_get_route("cloud.status");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t gen = account_generation();
    Json status = daemon_or_cli(route, folder, project_given);
    // A connected answer from the service without a team_stop member cannot tell whether the team
    // is stopped, so the tool is asked for it. contains() comes before the index because indexing
    // a missing key would add it to the status.
    if (status.is_object() && status.value("via", Json()) == Json("socket") &&
        status.value("connected", Json()) == Json(true) && status.contains("team_stop_offered") &&
        status["team_stop_offered"] == Json(false)) {
      auto run = run_ondrel_cli({"cloud", "status", "--json"}, folder, std::nullopt, kCloudLimit);
      if (run && !run->stdout_cut && json_object_in_output(run->stdout_bytes)) {
        Json cli = build_cloud_status(run->stdout_bytes);
        // Only a connected answer may fill the gaps. If the run fails, is cut or tells of no
        // connection, the service's status stays as it was.
        if (cli.value("ok", Json()) == Json(true) && cli.value("connected", Json()) == Json(true)) {
          // The team stop members are replaced as one set, so they all come from a single answer.
          // Role and slug only fill gaps, and company_admin can be raised to true but not lowered.
          for (const char* k : {"team_stop", "team_stop_released", "may_stop", "may_release", "team_stop_unknown",
                                "team_stop_waiting", "team_stop_offered"})
            status[k] = cli.contains(k) ? cli[k] : Json();
          for (const char* k : {"role", "org_slug"})
            if ((!status.contains(k) || status[k].is_null()) && cli.contains(k)) status[k] = cli[k];
          if (cli.value("company_admin", Json()) == Json(true)) status["company_admin"] = true;
        }
      }
    }
    if (status.value("ok", Json()) == Json(true)) {
      // The status is stored under the generation handed back, not under gen, since noting the
      // account may itself move it on. A status that is not accepted leads to the second attempt.
      auto [accepted, now_gen] = note_connected_account(status, gen);
      if (accepted) {
        cache_store_if_current(cloud_status_cache(), now_gen, folder, status);
        return status;
      }
    } else if (account_generation() == gen) {
      return status;
    }
  }
  // Reached when neither of the two attempts gave an answer that belongs to the current account.
  return account_changed_answer(Json{{"connected", false}});
}

}  // namespace ondrel
