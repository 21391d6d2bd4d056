/*
 * Runs the companion tool for a project's shared tasks and turns its text into JSON answers. Both
 * reads first check the folder, then take the output of run_words. The list goes through a cache
 * keyed by host and folder, and when a fetch fails the last good list for that key stands in,
 * marked stale. A single task is fetched by a tool run of its own and cut down to the view of one
 * task.
 */
#include "features/tasks/shared_reads.hpp"

#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

// One run of the tool with standard error folded into the output.
std::expected<std::string, std::string> run_words(const std::optional<std::string>& host, const std::string& folder,
                                                  const std::vector<std::string>& words) {
  if (host) {
    // Past the host file client's answer cache: an old answer may be
    // another account's.
    auto r = host_ondrel_cli_with_env(host, folder, words, {});
    if (!r) return std::unexpected(r.error());
    return r->err.empty() ? r->out : r->out + "\n" + r->err;
  }
  // The words are joined without quoting, so each must be a plain shell word. The callers here
  // pass fixed words and a decimal number; free text would need quoting first.
  std::string line = "ondrel";
  for (const auto& w : words) line += " " + w;
  auto r = run_ondrel_shell_line(line + " 2>&1", folder);
  if (!r) return std::unexpected(r.error());
  return r->stdout_bytes + (r->stderr_bytes.empty() ? "" : "\n" + r->stderr_bytes);
}

// The object check comes first because value() throws on other JSON types. A missing "ok" reads as
// null and so counts as not ok.
bool is_ok(const Json& v) { return v.is_object() && v.value("ok", Json()) == Json(true); }

}  // namespace

// The copy keeps the earlier tasks and "ok": true, so a caller must look at "stale" to tell it
// from a fresh list. A failure of {"ok": false, "error": "x"} without a code gives {"code":
// "failed", "reason": "x"}.
Json stale_list(const Json& earlier, const Json& failed) {
  Json list = earlier;
  Json note = Json::object();
  note["code"] = failed.contains("code") && failed["code"].is_string() ? failed["code"] : Json("failed");
  note["reason"] = failed.contains("error") && failed["error"].is_string() ? failed["error"] : Json("");
  list["stale"] = note;
  return list;
}

Json shared_task_list(const std::optional<std::string>& host, const std::string& folder, bool force) {
  if (auto bad = run_cli_read_on_host(host, folder))
    return Json{{"ok", false}, {"linked", nullptr}, {"error", *bad}, {"tasks", Json::array()}};
  const std::string key = task_list_key(host, folder);
  // Marked before the cached read below, so that this very read sees the mark.
  if (force) mark_tasks_stale(key);
  Json got = cached_cloud_read(
      key,
      [&] {
        auto out = run_words(host, folder, {"cloud", "tasks", "list", "--json"});
        if (!out) return Json{{"ok", false}, {"linked", nullptr}, {"error", out.error()}, {"tasks", Json::array()}};
        return read_task_list(*out, host.has_value());
      },
      is_ok);
  if (is_ok(got)) return got;
  // An earlier answer stands in only if it was itself ok; otherwise the new failure is returned
  // with its own error.
  if (auto earlier = last_cloud_read(key); earlier && is_ok(*earlier)) return stale_list(*earlier, got);
  return got;
}

Json shared_task_show(const std::optional<std::string>& host, const std::string& folder, uint64_t number) {
  if (auto bad = run_cli_read_on_host(host, folder)) return Json{{"ok", false}, {"code", "failed"}, {"error", *bad}};
  auto out = run_words(host, folder, {"cloud", "tasks", "show", std::to_string(number), "--json"});
  if (!out) return Json{{"ok", false}, {"code", "failed"}, {"error", out.error()}};
  auto doc = json_object_in_output(*out);
  if (!doc) {
    Json e = error_from_output_text(*out, "Ondrel gave no answer.");
    return Json{{"ok", false}, {"code", "failed"}, {"error", e.value("error", Json("Ondrel gave no answer."))}};
  }
  if (auto err = task_cli_error(*doc)) return Json{{"ok", false}, {"code", err->code}, {"error", err->message}};
  // The task may sit under "task" or be the whole document; both shapes are accepted.
  const Json& entry = doc->contains("task") && (*doc)["task"].is_object() ? (*doc)["task"] : *doc;
  auto view = cloud_task_view(entry);
  if (!view) return Json{{"ok", false}, {"code", "failed"}, {"error", "Ondrel's answer names no task."}};
  return Json{{"ok", true}, {"task", *view}, {"stale", false}};
}

}  // namespace ondrel
