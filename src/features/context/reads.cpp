/*
 * Offers the context card's reads by session, project folder and task, each checking its input
 * before the tool is asked. Session and project reads go through query_ondrel_local_read with a
 * kind, its parameters and the matching command line; the task trace runs the command line itself
 * because it also needs the error code. Bad input comes back as a failure without a `via`, since
 * nothing was asked. session_receipts builds on the value read and reshapes each answer into one
 * receipt.
 */
#include "features/context/reads.hpp"

#include <sys/stat.h>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::context {

namespace {

constexpr const char* kNoSessionId = "This session has no Ondrel session id.";
constexpr const char* kNoFolderToRead = "No project folder for this session.";

// `kind` names the read and `verb` is the subcommand for the same thing, so the two must be
// changed together. A session read belongs to no project and therefore runs in the home folder.
LocalRead session_read(std::string_view kind, std::string_view verb, const std::string& id) {
  if (!valid_session_id(id)) return via_label(kNoSessionId, std::nullopt);
  return query_ondrel_local_read(kind, {{"session", id}},
                                 "session " + std::string(verb) + " --json --session " + process::shell_quote(id),
                                 home_dir_or_root());
}

// The folder serves twice: as the project named in the request and as the place where the command
// line runs.
LocalRead project_list_read(std::string_view kind, std::string_view noun, const std::string& folder) {
  if (!project_folder_ok(folder)) return via_label(kNoFolderToRead, std::nullopt);
  return query_ondrel_local_read(kind, {{"project_root", folder}},
                                 std::string(noun) + " list --json --project-root " + process::shell_quote(folder),
                                 folder);
}

// True only when the part says "intact": false outright. A missing part or a missing "intact" is
// not reported as a broken chain.
bool intact_false(const Json& doc, const char* key) {
  auto part = doc.find(key);
  return part != doc.end() && part->is_object() && part->value("intact", Json()) == Json(false);
}

}  // namespace

// Accepts 1 to 128 characters, ASCII only.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// A folder that exists (a link to one counts); any name, as the tool gets it
// quoted or encoded. A text holding a NUL names none: the system would look
// at the shorter path before it.
bool project_folder_ok(std::string_view folder) {
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return false;
  struct stat st{};
  // The copy supplies the terminating NUL that stat needs and a string_view need not have.
  return ::stat(std::string(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

LocalRead session_context_read(const std::string& id) { return session_read("session.context", "context", id); }
LocalRead session_cost_read(const std::string& id) { return session_read("session.cost", "cost", id); }
LocalRead session_value_read(const std::string& id) { return session_read("session.value", "value", id); }

// Makes a receipt from any of the three answer forms. The two made here for an error carry
// "session_id", so they can be matched to the id asked for; a document is passed on with only
// "chain_broken" added.
ReceiptItem session_value_receipt(const std::string& id, const LocalRead& answer) {
  ReceiptItem item;
  Json receipt = Json::object();
  if (const auto* unsupported = std::get_if<LocalUnsupported>(&answer)) {
    receipt["session_id"] = id;
    receipt["error"] = unsupported->why;
    receipt["unsupported"] = true;
  } else if (const auto* ok = std::get_if<LocalDoc>(&answer)) {
    item.via = ok->via;
    // The document is an object: local_read_answer takes no other.
    receipt = ok->doc;
    // One broken part is enough: an intact "ledger" with "audit": {"intact": false} gives true.
    receipt["chain_broken"] = intact_false(receipt, "ledger") || intact_false(receipt, "audit");
  } else {
    const auto& failed = std::get<LocalFailure>(answer);
    item.via = failed.via;
    receipt["session_id"] = id;
    receipt["error"] = failed.why.empty() ? "Ondrel gave no answer." : failed.why;
  }
  item.receipt = std::move(receipt);
  return item;
}

std::vector<ReceiptItem> session_receipts(const std::vector<std::string>& ids) {
  std::vector<ReceiptItem> out;
  for (const auto& id : ids) {
    // The limit counts receipts made, not ids looked at, so skipped ids do not use it up. Checking
    // before the read avoids asking the tool for a receipt that would be dropped.
    if (out.size() >= kMaxReceipts) break;
    // An invalid id gets no receipt at all, so the result can be shorter than `ids` and must not
    // be matched to it by position.
    if (!valid_session_id(id)) continue;
    out.push_back(session_value_receipt(id, session_value_read(id)));
  }
  return out;
}

LocalRead overlay_list_read(const std::string& folder) {
  return project_list_read("overlays.list", "overlays", folder);
}
LocalRead checkpoint_list_read(const std::string& folder) {
  return project_list_read("checkpoints.list", "checkpoints", folder);
}

LocalRead task_trace_read(const std::string& folder, uint64_t number) {
  if (number == 0 || !project_folder_ok(folder))
    return via_label("This task has no checkout on this computer.", std::nullopt);
  // Used only to learn whether the kind is offered at all, by either way.
  if (ask_capability_then_run("task.trace") == ReadRoute::neither) return unsupported_answer("task.trace");
  // The service's route is not used for this read: the command line always is.
  auto run = run_ondrel_cli({"task", "trace", std::to_string(number), "--json"}, folder, std::nullopt,
                            std::chrono::seconds(25));
  if (!run) return cli_failure_answer(run.error().sentence);
  std::optional<Json> doc = json_object_in_output(run->stdout_bytes);
  // Done before the code is taken out, so a code comes only from a document that carries the
  // contract.
  if (doc && doc->value("contract", Json()) != Json(kLocalReadContract)) doc.reset();
  // Collected separately because local_read_answer keeps only the message of an error document. It
  // stays empty when the document is of another kind or its "code" is not a string.
  std::optional<std::string> code;
  if (doc && doc->value("kind", Json()) == Json("error"))
    if (auto e = doc->find("error"); e != doc->end() && e->is_object())
      if (auto c = e->find("code"); c != e->end() && c->is_string()) code = c->get<std::string>();
  LocalRead answer = local_read_answer(doc, "task.trace", ReadVia::cli);
  // An error document's code: its answer is the failed form.
  if (auto* failed = std::get_if<LocalFailure>(&answer)) failed->code = std::move(code);
  return answer;
}

}  // namespace ondrel::context
