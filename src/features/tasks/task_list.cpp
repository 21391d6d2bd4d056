/*
 * Lists local tasks through the companion tool and works out which task commands the installed
 * tool offers. A list run yields text, read_list_output turns it into a TaskList, and
 * list_project_tasks chooses between the plain and the --local list. Plain lists on this computer
 * also record whether the tool knows local tasks, in one process-wide record under a mutex and
 * tied to a stamp of the program file. task_caps_record refreshes that record when needed and
 * joins it with the service's capability document.
 */
#include "features/tasks/task_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/cloud/cloud_tasks.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

// The mutex guards the other three fields. While "set" is false, "known" means nothing.
struct SupportRecord {
  std::mutex mu;
  bool set = false;
  bool known = false;
  // The program the record was made for. None means it was not found; two such stamps compare
  // equal, so the record holds until a program appears.
  std::optional<std::string> stamp;
};
SupportRecord& support_record() {
  static SupportRecord r;
  return r;
}

Json list_failed(const std::string& error) { return Json{{"ok", false}, {"error", error}, {"tasks", Json::array()}}; }

Json unsupported_list(bool on_host) {
  return Json{{"ok", false},
              {"code", "unsupported"},
              {"error", on_host ? "Local tasks need a newer Ondrel on the host." : "Local tasks need a newer Ondrel."},
              {"tasks", Json::array()}};
}

// A non-empty vault name marks a list as belonging to a shared project; a missing, null or empty
// one counts as no vault.
bool names_vault(const Json& list) {
  auto v = list.find("vault");
  return v != list.end() && v->is_string() && !v->get_ref<const std::string&>().empty();
}

struct ListRun {
  std::string out;
  std::string err;
};

// One list run: here through the login shell with standard error folded in,
// on a host with the two kept apart; or the runner's failure.
std::expected<ListRun, std::string> run_list(HostFileService& host_files, const TaskHost& host,
                                             const std::string& folder, bool local) {
  if (host) {
    std::vector<std::string> args = tasks_list_args(false);
    if (local) args.push_back("--local");
    auto r = TRY(sentence_only(host_ondrel_cli_text(host_files, host, folder, args)));
    // A run stopped at the host's time limit or cut at its cap answered nothing.
    if (auto short_run = cli_run_cut_short(r)) return std::unexpected(*short_run);
    return ListRun{process::utf8_lossy(r.out), r.err};
  }
  auto r = TRY(
      run_ondrel_shell_line(local ? "ondrel tasks list --json --local 2>&1" : "ondrel tasks list --json 2>&1", folder));
  return ListRun{r.stdout_bytes, r.stderr_bytes};
}

Json one_list(HostFileService& host_files, const TaskHost& host, const std::string& folder, bool local) {
  auto run = run_list(host_files, host, folder, local);
  if (!run) return list_failed(run.error());
  return read_list_output(run->out, run->err, host.has_value(), local);
}

}  // namespace

// The answer object is read from standard output alone, so a warning on
// standard error does not hide a pretty-printed answer.
Json read_list_output(std::string_view out, std::string_view err, bool on_host, bool local) {
  // Both streams are searched for the unsupported message, before any JSON is read, so it counts
  // wherever the tool printed it.
  const std::string combined = std::string(out) + "\n" + std::string(err);
  if (names_unsupported(combined)) return unsupported_list(on_host);
  if (auto answer = read_cloud_tasks_answer(out)) return *answer;
  // On a host the streams come apart, so the error is read from standard error. Here it was folded
  // into the output, so the --local list reads the combined text, and the plain list answers a
  // fixed sentence.
  if (on_host) return error_from_output_text(err, "Ondrel on the host gave no answer.");
  if (local) return error_from_output_text(combined, "Ondrel gave no answer.");
  return list_failed("Ondrel gave no answer.");
}

// Passes no host, so it runs on this computer. A run that fails records nothing, and neither does
// output that is neither the unsupported message nor a contract answer; the earlier record then
// stands.
Json list_local_tasks_on_host(HostFileService& host_files, const std::string& folder) {
  auto run = run_list(host_files, std::nullopt, folder, false);
  if (!run) return list_failed(run.error());
  Json list = read_list_output(run->out, run->err, false, false);
  // Only the old tool's own words mean it has no local tasks; any answer it
  // gave in the contract, even a refusal coded "unsupported", shows that it
  // knows them.
  if (names_unsupported(run->out + "\n" + run->err)) record_local_tasks_support(false);
  else if (list.value("contract", Json()) == Json("local-read/1")) record_local_tasks_support(true);
  return list;
}

// A project not known to be linked may take two runs: the plain list first, then --local if the
// plain one failed or turned out to name a vault. The folder is checked before either.
Json list_project_tasks(HostFileService& host_files, const TaskHost& host, const std::string& folder, bool linked) {
  if (auto problem = run_cli_read_on_host(host_files, host, folder)) return list_failed(*problem);
  auto local_of_linked = [&] {
    Json l = one_list(host_files, host, folder, true);
    const bool ok = l.value("ok", Json()) == Json(true);
    // An answer to --local that still names a vault is not a local list, so it is refused instead
    // of passing shared tasks off as local ones.
    if (ok && names_vault(l))
      return Json{{"ok", false},
                  {"code", "no_local"},
                  {"error", "Local tasks of a shared project need a newer Ondrel."},
                  {"tasks", Json::array()}};
    // Every other answer of the local read says whether it holds the local
    // tasks of a linked project.
    l["in_linked"] = ok;
    return l;
  };
  if (linked) return local_of_linked();
  Json plain = host ? one_list(host_files, host, folder, false) : list_local_tasks_on_host(host_files, folder);
  // A tool without local tasks is not asked a second time with --local.
  if (plain.value("code", Json()) == Json("unsupported")) return plain;
  const bool plain_ok = plain.value("ok", Json()) == Json(true);
  if (plain_ok && !names_vault(plain)) return plain;
  Json second = local_of_linked();
  // When the plain list names a vault it holds shared tasks, so the second answer is returned even
  // if it failed. When the plain list merely failed, a failed second run gives way to the first
  // error.
  if (second.value("ok", Json()) == Json(true) || names_vault(plain)) return second;
  return plain;
}

// ---- what the tool offers

std::optional<std::string> ondrel_binary_stamp() {
  auto path = locate_ondrel_program();
  if (!path) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // A file of 1200 bytes at /opt/ondrel, modified at second 90, gives "/opt/ondrel:1200:90". A new
  // size or time changes the text and so unsettles the support record.
  return *path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec);
}

void record_local_tasks_support(bool known) {
  auto stamp = ondrel_binary_stamp();
  auto& r = support_record();
  std::lock_guard lk(r.mu);
  r.set = true;
  r.known = known;
  r.stamp = std::move(stamp);
}

int local_tasks_support() {
  // The program is looked for before the cell is locked, as when recording.
  auto now = ondrel_binary_stamp();
  auto& r = support_record();
  std::lock_guard lk(r.mu);
  if (!r.set) return 2;
  if (r.stamp != now) return 2;
  return r.known ? 1 : 0;
}

// A verb entry may be a bare string, which means "cli", or an object with its own "via" list. An
// object without usable "via" texts gives an empty list, which differs from none, the answer for a
// verb that is not offered.
std::optional<std::vector<std::string>> cli_verb_via(const Json& doc, std::string_view group, std::string_view verb) {
  if (!doc.is_object()) return std::nullopt;
  auto cmds = doc.find("commands");
  if (cmds == doc.end() || !cmds->is_object()) return std::nullopt;
  auto g = cmds->find(std::string(group));
  if (g == cmds->end() || !g->is_array()) return std::nullopt;
  for (const auto& e : *g) {
    if (e.is_string() && e.get_ref<const std::string&>() == verb) return std::vector<std::string>{"cli"};
    if (e.is_object() && e.contains("verb") && e["verb"].is_string() &&
        e["verb"].get_ref<const std::string&>() == verb) {
      std::vector<std::string> via;
      if (auto v = e.find("via"); v != e.end() && v->is_array())
        for (const auto& x : *v)
          if (x.is_string()) via.push_back(x.get<std::string>());
      return via;
    }
  }
  return std::nullopt;
}

// An entry {"verb": "priority", "via": ["service"]} gives none here, because "cli" is not among
// its texts.
std::optional<std::string> priority_via(const Json* doc, std::string_view group) {
  if (!doc) return std::nullopt;
  auto via = cli_verb_via(*doc, group, "priority");
  if (via && std::find(via->begin(), via->end(), "cli") != via->end()) return std::string("cli");
  return std::nullopt;
}

std::string link_state_reason(int state) {
  switch (state) {
    case 1: return "service";
    case 2: return "version";
    default: return "checking";
  }
}

// Any other word, "version" included, gets the newer-Ondrel sentence.
std::string priority_unsupported_text(std::string_view reason) {
  if (reason == "service") return "The Ondrel service is not reachable, so priority cannot be set now.";
  if (reason == "checking") return "Ondrel has not answered yet; try again in a moment.";
  return "Setting priority needs a newer Ondrel.";
}

TaskCaps task_caps_record(HostFileService& host_files, bool force) {
  // The list itself is thrown away; the run is made for the support record it leaves behind. This
  // must come before the support is read below.
  if (force || local_tasks_support() == 2) (void)list_local_tasks_on_host(host_files, home_dir_or_root());
  auto handle = connect_service(false);
  std::optional<Json> doc;
  if (handle && handle->capabilities.is_object()) doc = handle->capabilities;
  const int L = local_tasks_support();
  const int S = cached_link_state();
  std::vector<std::string> verbs{"list",   "show",    "propose", "claim",  "update",
                                 "submit", "release", "decide",  "verify", "stop"};
  const Json* d = doc ? &*doc : nullptr;
  TaskCaps caps;
  caps.cloud = verbs;
  // An unsettled support value of 2 still offers the local verbs; only a recorded no removes them.
  if (L != 0) {
    caps.local = verbs;
    caps.priority.local = priority_via(d, "tasks");
    // Local priority falls back on the "cloud.tasks" group when the "tasks" group does not offer
    // it through the command line.
    if (!caps.priority.local) caps.priority.local = priority_via(d, "cloud.tasks");
  }
  caps.priority.cloud = priority_via(d, "cloud.tasks");
  // Once a capability document is there, the service has answered, so the reason left is the
  // version. Without one, the link state supplies the word.
  caps.priority_why = doc ? std::string("version") : link_state_reason(S);
  caps.priorities = {"high", "normal"};
  return caps;
}

Json task_caps(HostFileService& host_files, bool force) { return write_record(task_caps_record(host_files, force)); }

// After this local_tasks_support answers 2 until something is recorded again.
void reset_task_support_for_tests() {
  auto& r = support_record();
  std::lock_guard lk(r.mu);
  r.set = false;
  r.known = false;
  r.stamp.reset();
}

}  // namespace ondrel
