#include "features/cloud/status_view.hpp"

#include <filesystem>

#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "base/places.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;
constexpr auto kCloudLimit = std::chrono::seconds(25);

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
  if (!run) return is_cli_missing_error(run.error()) ? not_installed() : Json{{"ok", false}, {"error", run.error()}};
  if (json_object_in_output(run->stdout_bytes)) {
    auto human = run_ondrel_cli({"cloud", "status"}, folder, std::nullopt, kCloudLimit);
    std::string first(text::trim_end(run->stdout_bytes));
    return cloud_status_rows(first + "\n@@ONDREL-CLOUD-HUMAN@@\n" + (human ? human->stdout_bytes : std::string()));
  }
  if (is_cli_missing_error(run->stderr_bytes) && text::trim(run->stdout_bytes).empty()) return not_installed();
  if (text::ascii_lower(run->stderr_bytes).find("unknown command") != std::string::npos) return needs_update();
  Json status = cloud_status_rows(run->stdout_bytes);
  if (!text::trim(run->stderr_bytes).empty()) {
    std::string_view err = run->stderr_bytes;
    size_t start = 0;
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

Json daemon_or_cli(const std::optional<Json>& route, const std::string& folder, bool project_given) {
  if (route) {
    std::optional<std::string> path;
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

GenerationCache& cloud_status_cache() {
  static GenerationCache cache;
  static const bool hooked = (on_account_change([](uint64_t) { drop_cloud_status_cache(); }), true);
  (void)hooked;
  return cache;
}

void drop_cloud_status_cache() {
  auto& c = cloud_status_cache();
  std::lock_guard lk(c.mu);
  c.entries.clear();
}

bool cache_store_if_current(GenerationCache& cache, uint64_t generation, const std::string& folder, const Json& status) {
  std::lock_guard lk(cache.mu);
  if (generation != account_generation()) return false;
  cache.entries[folder] = StatusCacheEntry{std::chrono::steady_clock::now(), generation, status};
  return true;
}

std::optional<Json> cloud_status_cache_get(const std::string& folder) {
  auto& c = cloud_status_cache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(folder);
  if (it == c.entries.end() || it->second.generation != account_generation() ||
      std::chrono::steady_clock::now() - it->second.at >= std::chrono::seconds(60))
    return std::nullopt;
  return it->second.status;
}

std::optional<Json> read_cloud_status_answer(const std::string& text, bool) {
  auto v = json::parse(text);
  if (!v || !v->is_object() || v->value("contract", Json()) != Json(kLocalReadContract)) return std::nullopt;
  Json status = *v;
  status.erase("contract");
  if (!status.contains("ok")) status["ok"] = true;
  status["via"] = "socket";
  return status;
}

Json cloud_status_rows(const std::string& output) {
  std::string json_part = output.substr(0, output.find("@@ONDREL-CLOUD-HUMAN@@"));
  auto o = json_object_in_output(json_part);
  if (!o) return Json{{"ok", false}, {"error", cli_failure_text(json_part)}};
  if (!o->contains("ok")) (*o)["ok"] = true;
  return *o;
}

Json cloud_status_view(const std::optional<std::string>& project, bool force) {
  std::string folder;
  if (project) {
    std::string t(text::trim(*project));
    std::error_code ec;
    if (!t.empty() && fs::is_directory(t, ec)) folder = t;
  }
  // A folder that is not there is not read as the home folder's status.
  if (project && folder.empty())
    return Json{{"ok", false}, {"code", "no_folder"}, {"error", "The project folder is missing."}};
  const bool project_given = project.has_value();
  if (!project_given) folder = home_dir_or_root();
  if (!force)
    if (auto hit = cloud_status_cache_get(folder)) return *hit;
  auto route = find_get_route("cloud.status");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t gen = account_generation();
    Json status = daemon_or_cli(route, folder, project_given);
    if (status.is_object() && status.value("via", Json()) == Json("socket") &&
        status.value("connected", Json()) == Json(true) && status.contains("team_stop_offered") &&
        status["team_stop_offered"] == Json(false)) {
      auto run = run_ondrel_cli({"cloud", "status", "--json"}, folder, std::nullopt, kCloudLimit);
      if (run && json_object_in_output(run->stdout_bytes)) {
        Json cli = cloud_status_rows(run->stdout_bytes);
        if (cli.value("ok", Json()) == Json(true) && cli.value("connected", Json()) == Json(true)) {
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
      auto [accepted, now_gen] = note_connected_account(status, gen);
      if (accepted) {
        cache_store_if_current(cloud_status_cache(), now_gen, folder, status);
        return status;
      }
    } else if (account_generation() == gen) {
      return status;
    }
  }
  return account_changed_answer(Json{{"connected", false}});
}

}  // namespace ondrel
