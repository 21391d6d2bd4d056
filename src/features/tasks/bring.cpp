/*
 * Has the companion tool move a folder's local tasks into a vault, on this computer or on a host,
 * and turns what it printed into a BringAnswer. The folder and the vault name are checked before
 * anything runs. The one run then leaves either output or a failure, and the answer is read from
 * whichever is there. The cached tasks of the place are dropped after each attempted run, whatever
 * came of it.
 */
#include "features/tasks/bring.hpp"

#include <chrono>

#include "base/process.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

// `local_number` decides alone when it is present: `number` is not tried after it, even if its
// value is no usable integer.
std::optional<uint64_t> item_number(const Json& item) {
  if (auto l = item.find("local_number"); l != item.end()) return non_negative_integer(*l);
  if (auto n = item.find("number"); n != item.end()) return non_negative_integer(*n);
  return std::nullopt;
}

}  // namespace

// None means the text is no readable report, which lets the caller fall back to the error output;
// a refusal by the tool is a readable answer and comes back as BringFailed.
std::optional<BringAnswer> read_bring_answer(std::string_view out) {
  auto doc = json_object_in_output(out);
  if (!doc || doc->value("contract", Json()) != Json("local-read/1")) return std::nullopt;
  if (auto e = cli_error_from_answer(*doc)) return BringFailed{{}, e->code, e->message, std::nullopt};
  auto bl = doc->find("bring_local");
  if (bl == doc->end() || !bl->is_object()) return std::nullopt;
  Json items = bl->contains("tasks") && (*bl)["tasks"].is_array() ? (*bl)["tasks"] : Json::array();
  BringReport report;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto action = item.value("action", Json());
    auto n = item_number(item);
    if (!n) continue;
    // A `propose` item counts as brought only without an error: number 4 with `"error": null` is
    // listed, with an error text it enters neither list.
    if (action == Json("propose") && (!item.contains("error") || item["error"].is_null())) report.brought.push_back(*n);
    else if (action == Json("skip")) report.skipped.push_back({*n, item.contains("reason") ? item["reason"] : Json()});
  }
  // Only a literal `false` means the tasks did not go; a missing or null `tasks_applied` leaves
  // the report ok.
  report.ok = bl->value("tasks_applied", Json()) != Json(false);
  if (auto m = bl->find("message"); m != bl->end() && m->is_string())
    report.message = clip_one_line(m->get<std::string>(), 240);
  if (!report.ok) report.error = report.message.value_or("The tasks did not go this time; try again.");
  return report;
}

BringAnswer bring_local_tasks_to_vault(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder, const std::string& vault) {
  if (auto problem = run_cli_read_on_host(host_files, host, folder))
    return BringFailed{{}, std::nullopt, *problem, std::nullopt};
  // A vault reads like "team/main". A leading dash is refused because the name is passed as an
  // argument of its own, where it could be taken for an option.
  if (vault.find('/') == std::string::npos || vault.starts_with("-"))
    return BringFailed{{}, std::nullopt, "The project is not linked to a vault.", std::nullopt};
  std::vector<std::string> args{"cloud",  "link",           "--vault",
                                vault,    "--bring-local",  "--leave-unsettled-local",
                                "--json", "--project-root", folder};
  std::string out, err;
  std::optional<Failure> failure;
  if (host) {
    auto run = host_ondrel_cli(host_files, host, folder, args, "");
    if (run) {
      out = process::utf8_lossy(run->out);
      err = run->err;
    } else {
      failure = run.error();
    }
  } else {
    auto run = run_ondrel_cli(args, folder, std::nullopt, std::chrono::seconds(25));
    if (run) {
      out = run->stdout_bytes;
      err = run->stderr_bytes;
    } else {
      failure = run.error();
    }
  }
  // The exit status is not consulted, so a readable report counts even from a run that ended
  // badly. The error output is quoted only when nothing else explains the result.
  auto answer = [&]() -> BringAnswer {
    if (failure) return BringFailed{{}, std::nullopt, failure->sentence, std::nullopt};
    if (names_unsupported(out + "\n" + err))
      return BringFailed{{}, "unsupported", "Bringing local tasks into the vault needs a newer Ondrel.", std::nullopt};
    if (auto read = read_bring_answer(out)) return *read;
    auto line = first_nonblank_line(err);
    return BringFailed{{},
                       std::nullopt,
                       line ? clip_one_line(*line, 240) : std::string("Ondrel gave no answer."),
                       std::vector<Json>{}};
  }();
  // Done for failures too, since a run that broke off may already have moved tasks.
  forget_place_tasks(host, folder);
  return answer;
}

}  // namespace ondrel
