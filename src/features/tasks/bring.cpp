#include "features/tasks/bring.hpp"

#include <chrono>

#include "base/process.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

std::optional<uint64_t> item_number(const Json& item) {
  if (auto l = item.find("local_number"); l != item.end()) return non_negative_integer(*l);
  if (auto n = item.find("number"); n != item.end()) return non_negative_integer(*n);
  return std::nullopt;
}

}  // namespace

std::optional<Json> read_bring_answer(std::string_view out) {
  auto doc = json_object_in_output(out);
  if (!doc || doc->value("contract", Json()) != Json("local-read/1")) return std::nullopt;
  if (auto e = task_cli_error(*doc)) return Json{{"ok", false}, {"code", e->code}, {"error", e->message}};
  auto bl = doc->find("bring_local");
  if (bl == doc->end() || !bl->is_object()) return std::nullopt;
  Json items = bl->contains("tasks") && (*bl)["tasks"].is_array() ? (*bl)["tasks"] : Json::array();
  Json brought = Json::array(), skipped = Json::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto action = item.value("action", Json());
    auto n = item_number(item);
    if (!n) continue;
    if (action == Json("propose") && (!item.contains("error") || item["error"].is_null())) brought.push_back(*n);
    else if (action == Json("skip"))
      skipped.push_back(Json{{"number", *n}, {"why", item.contains("reason") ? item["reason"] : Json()}});
  }
  const bool ok = bl->value("tasks_applied", Json()) != Json(false);
  Json message = nullptr;
  if (auto m = bl->find("message"); m != bl->end() && m->is_string())
    message = clip_one_line(m->get<std::string>(), 240);
  Json error = nullptr;
  if (!ok) error = message.is_string() ? message : Json("The tasks did not go this time; try again.");
  return Json{{"ok", ok}, {"brought", brought}, {"skipped", skipped}, {"message", message}, {"error", error}};
}

Json bring_local_tasks_to_vault(const std::optional<std::string>& host, const std::string& folder,
                                const std::string& vault) {
  if (auto problem = run_cli_read_on_host(host, folder)) return Json{{"ok", false}, {"error", *problem}};
  if (vault.find('/') == std::string::npos || vault.starts_with("-"))
    return Json{{"ok", false}, {"error", "The project is not linked to a vault."}};
  std::vector<std::string> args{"cloud",  "link",           "--vault",
                                vault,    "--bring-local",  "--leave-unsettled-local",
                                "--json", "--project-root", folder};
  std::string out, err;
  std::optional<std::string> failure;
  if (host) {
    auto run = host_ondrel_cli(host, folder, args, "");
    if (run) {
      out = process::utf8_lossy(run->out);
      err = run->err;
    } else {
      failure = run.error().sentence;
    }
  } else {
    auto run = run_ondrel_cli(args, folder, std::nullopt, std::chrono::seconds(25));
    if (run) {
      out = run->stdout_bytes;
      err = run->stderr_bytes;
    } else {
      failure = run.error().sentence;
    }
  }
  Json answer;
  if (failure) answer = Json{{"ok", false}, {"error", *failure}};
  else if (names_unsupported(out + "\n" + err))
    answer = Json{
        {"ok", false}, {"code", "unsupported"}, {"error", "Bringing local tasks into the vault needs a newer Ondrel."}};
  else if (auto read = read_bring_answer(out)) answer = *read;
  else answer = error_from_output_text(err, "Ondrel gave no answer.");
  forget_place_tasks(host, folder);
  return answer;
}

}  // namespace ondrel
