/*
 * Runs one pass over a project's open requests: it resolves the origin remote, lists the requests
 * through the forge's tool, then works on a single vector of records in place. Upkeep, size
 * measuring, merging and the reading of failed jobs each take those records in turn and write
 * their outcome back into them, while events worth telling go into separate item lists. Three
 * process-wide maps, each behind its own mutex, carry outcomes from one pass to the next. Their
 * keys include the head commit, so a new push starts afresh.
 */
#include "features/pipelines/pipelines.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/change_size/change_size.hpp"
#include "features/forges/cli.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/review.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/pipelines/mr_update.hpp"
#include "features/pipelines/pipeline_jobs.hpp"
#include "records/text_checks.hpp"

namespace ondrel::pipelines {

using forges::ForgeKind;
using forges::Mr;

namespace {

// What an upkeep attempt ended in, for one request at one head commit.
struct Remembered {
  // The enumerators are scoped to this struct, so they can share their names with the outcome
  // types that upkeep() tests with std::get_if.
  enum Kind { Pushed, Conflict, Failed } kind = Pushed;
  // Filled for Conflict only; reason is filled for Failed only, and is already masked when stored.
  std::vector<std::string> files;
  std::string reason;
};

// Keeps a map together with the mutex that guards it; whoever touches the map must hold mu.
template <typename Map>
struct Memory {
  std::mutex mu;
  Map map;
};

// A function-local static gives one instance per process, built at first use; the two functions
// below work the same way.
Memory<std::map<std::string, Remembered>>& update_memory() {
  static Memory<std::map<std::string, Remembered>> m;
  return m;
}
Memory<std::map<std::string, std::string>>& refusal_memory() {
  static Memory<std::map<std::string, std::string>> m;
  return m;
}
Memory<std::set<std::string>>& size_refusals_told() {
  static Memory<std::set<std::string>> m;
  return m;
}

// Overwrites an earlier value under the same key, so the latest outcome counts.
template <typename M, typename V>
void remember(Memory<M>& m, const std::string& key, V value) {
  // Kept for the application's life: a request refused for good at its head,
  // or an upkeep already tried there, is not tried again.
  std::lock_guard lock(m.mu);
  m.map.insert_or_assign(key, std::move(value));
}

// Returns a copy, because the lock ends with the call and a reference into the map could be
// invalidated by another thread. Works for maps only, as a set has no mapped_type.
template <typename M>
auto recall(Memory<M>& m, const std::string& key) -> std::optional<typename M::mapped_type> {
  std::lock_guard lock(m.mu);
  auto it = m.map.find(key);
  if (it == m.map.end()) return std::nullopt;
  return it->second;
}

// Adds the key; false when it was told before.
bool first_telling(const std::string& key) {
  auto& m = size_refusals_told();
  std::lock_guard lock(m.mu);
  if (m.map.contains(key)) return false;
  // Emptied whole rather than by age, and only after the lookup, so a known key does not trigger
  // it. With 1024 keys stored, the next new key clears them and stands alone; an older hold may
  // then be told a second time.
  if (m.map.size() >= kMemoryMax) m.map.clear();
  m.map.insert(key);
  return true;
}

// The NUL between the parts keeps neighbours from running together: without it, folder "a1" with
// request 2 and folder "a" with request 12 would both give "a12". Ending in the head commit is
// what lets a new push be tried again.
std::string request_key(const std::optional<std::string>& host, const std::string& cwd, const Mr& r) {
  return (host ? *host : std::string("local")) + '\0' + cwd + '\0' + std::to_string(r.number) + '\0' + r.sha;
}

// Outside text from a forge or git goes through here before it is stored in a record, an item or a
// memory.
std::string clean(std::string_view reason) { return redact_secrets(reason); }

std::vector<std::string> list_args(const forges::ForgeOrigin& origin) {
  switch (origin.kind) {
    case ForgeKind::GitHub: return forges::gh_pr_list_args(origin.path);
    case ForgeKind::GitLab: return forges::glab_mr_list_args(origin.path);
    case ForgeKind::Gitea: return forges::gitea_pulls_list_args(origin.path);
  }
  // Reached only by a kind outside the three cases; a new ForgeKind needs a case here and in
  // merge_args.
  return {};
}

// Each form carries r.sha, the head commit the gates were checked against, and not just the
// number.
std::vector<std::string> merge_args(const forges::ForgeOrigin& origin, const Mr& r) {
  switch (origin.kind) {
    case ForgeKind::GitHub: return forges::gh_pr_merge_args(origin.path, r.number, r.sha);
    case ForgeKind::GitLab: return forges::glab_mr_merge_args(origin.path, r.number, r.sha);
    case ForgeKind::Gitea: return forges::gitea_merge_request(origin.path, r.number, r.sha);
  }
  return {};
}

// The forge's list as JSON, or the failure that ends the pass.
std::expected<Json, Failure> read_list(const std::optional<std::string>& host, const forges::BoundForgeCall& call,
                                       const forges::ForgeOrigin& origin) {
  std::string tool(forges::forge_tool_name(origin.kind));
  std::string on = host ? " on the host" : "";
  forges::ForgeRun run = call(list_args(origin));
  if (!run) {
    // A missing tool gets its own error code, so it can be told apart from a call that failed.
    if (run.error().code == ErrorCode::missing)
      return std::unexpected(Failure(ErrorCode::not_installed, tool + " is not installed" + on));
    return std::unexpected(clean(run.error().sentence));
  }
  // A list cut at the output cap may still end in a whole value: no answer.
  if (run->cut) return std::unexpected(tool + " did not answer in JSON");
  if (!run->ok()) {
    std::string e = forges::cli_error_text(*run);
    std::string low = text::ascii_lower(e);
    // Matched as substrings of the lower-cased text, so "HTTP 401: Unauthorized" counts as a login
    // problem. The text shown keeps its original case.
    for (const char* w : {"auth login", "not logged", "401", "unauthorized", "no token"})
      if (low.find(w) != std::string::npos)
        return std::unexpected(
            Failure(ErrorCode::needs_login, tool + " is not logged in" + on + " (" + clean(e) + ")"));
    return std::unexpected(clean(e));
  }
  auto value = forges::parse_json_text(process::utf8_lossy(run->out));
  if (!value) return std::unexpected(tool + " did not answer in JSON");
  return std::move(*value);
}

// GitHub's list is parsed as it stands; the other two build each record through the bound call,
// entry by entry. An entry that yields no record is dropped, and poll_pipelines notices this by
// comparing counts.
std::vector<Mr> read_records(const forges::BoundForgeCall& call, const forges::ForgeOrigin& origin, const Json& value) {
  if (origin.kind == ForgeKind::GitHub) return forges::parse_gh_pr_list(value);
  std::vector<Mr> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    std::optional<Mr> m;
    if (origin.kind == ForgeKind::GitLab) {
      // find is used only on an object; for other entries the iterator is a placeholder and the
      // next line skips them.
      auto it = e.is_object() ? e.find("iid") : e.end();
      if (!e.is_object() || it == e.end()) continue;
      if (auto iid = forges::json_u64(*it)) m = forges::gitlab_request_detail(call, origin, *iid);
    } else {
      m = forges::gitea_request_with_status(call, origin, e);
    }
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// A head commit as the forge names it: 40 characters, counted as
// characters (a forge's text need not be hex).
bool forty_chars(std::string_view sha) { return text::char_count(sha) == 40; }

bool has_label(const Mr& r, std::string_view label) {
  for (const auto& l : r.labels)
    if (l == label) return true;
  return false;
}

// An upkeep item about the request.
template <class I>
I upkeep_item(const Mr& r) {
  I item;
  item.number = r.number;
  item.ref = r.ref;
  item.title = r.title;
  item.branch = r.branch;
  item.target = r.target;
  item.sha = r.sha;
  return item;
}

void upkeep(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd, bool automatic,
            Mr& r, std::vector<UpdatedItem>& updated, std::vector<UpdateConflictItem>& conflicts,
            std::vector<UpdateFailedItem>& failed) {
  std::string key = request_key(host, cwd, r);
  // Looked up before the conditions below, so an earlier conflict or failure still shows on the
  // record when automatic mode is off or the label is gone. An earlier push leaves no mark.
  if (auto seen = recall(update_memory(), key)) {
    if (seen->kind == Remembered::Conflict) r.update_conflict = seen->files;
    else if (seen->kind == Remembered::Failed) r.update_failed = seen->reason;
    return;
  }
  // conflicts is optional: comparing with true leaves out both "no conflicts" and "not known yet".
  // Forks are left out, and source and target must be two different, acceptable branch names.
  if (!(automatic && has_label(r, "accepted") && !r.draft && r.conflicts == true && !r.fork && branch_ok(r.branch) &&
        branch_ok(r.target) && r.branch != r.target && forty_chars(r.sha)))
    return;
  UpdateOutcome outcome = host ? host_update(host_files, *host, cwd, r) : mr_update(cwd, r.branch, r.target, r.sha);
  if (auto* p = std::get_if<Pushed>(&outcome)) {
    auto item = upkeep_item<UpdatedItem>(r);
    item.head = p->head;
    item.resolved = p->resolved;
    updated.push_back(std::move(item));
    // The key still holds the commit from before the push, so a list that still reports the old
    // head does not start the upkeep again.
    remember(update_memory(), key, Remembered{Remembered::Pushed, {}, {}});
  } else if (auto* c = std::get_if<Conflict>(&outcome)) {
    auto item = upkeep_item<UpdateConflictItem>(r);
    item.files = c->files;
    conflicts.push_back(std::move(item));
    r.update_conflict = c->files;
    remember(update_memory(), key, Remembered{Remembered::Conflict, c->files, {}});
  } else if (auto* f = std::get_if<Failed>(&outcome)) {
    std::string reason = clean(f->reason);
    auto item = upkeep_item<UpdateFailedItem>(r);
    item.reason = reason;
    failed.push_back(std::move(item));
    r.update_failed = reason;
    remember(update_memory(), key, Remembered{Remembered::Failed, {}, reason});
  } else {
    // Not remembered, unlike the other three outcomes, so the next pass tries again at the same
    // head.
    r.update_retry = clean(std::get<Retry>(outcome).reason);
  }
}

void measure(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
             const forges::ForgeOrigin& origin, std::vector<Mr>& records, const forges::BoundForgeCall& call) {
  change_size::ForgeContext ctx;
  ctx.kind = origin.kind == ForgeKind::GitLab   ? change_size::Forge::GitLab
             : origin.kind == ForgeKind::GitHub ? change_size::Forge::GitHub
                                                : change_size::Forge::Gitea;
  ctx.host = origin.host;
  ctx.project = origin.path;
  std::vector<change_size::Request> requests;
  // One entry per record in the same order; the copy back below pairs them by index.
  for (const auto& r : records)
    requests.push_back({r.number, r.draft, r.sha, r.target, r.labels, r.files, std::nullopt, std::nullopt});
  // Adapts the bound forge call to the runner the size code expects. It captures by reference, so
  // it must not outlive this function.
  change_size::ForgeRunner run =
      [&](const std::vector<std::string>& args) -> std::expected<change_size::ToolRun, std::string> {
    auto r = TRY(sentence_only(call(args)));
    // A diff cut at the output cap would count too few lines.
    if (r.cut) return std::unexpected(forges::cli_error_text(r));
    return change_size::ToolRun{r.out, r.err, r.code};
  };
  change_size::measure_change_size(host, cwd, ctx, requests, run,
                                   change_size::git_attributes_reader(host_files, host, cwd));
  for (size_t k = 0; k < records.size(); ++k) {
    records[k].size = requests[k].size;
    records[k].size_unknown = requests[k].size_unknown;
  }
}

void merge(const std::optional<std::string>& host, const std::string& cwd, const forges::ForgeOrigin& origin,
           bool automatic, Mr& r, const forges::BoundForgeCall& call, std::vector<MergedItem>& merged,
           std::vector<RefusedItem>& refused, std::vector<SizeRefusedItem>& size_refused) {
  std::string key = request_key(host, cwd, r);
  // A lasting refusal at this head ends the step before any gate or forge call, and its stored
  // sentence is shown again.
  if (auto reason = recall(refusal_memory(), key)) {
    r.merge_refused = *reason;
    return;
  }
  // Only whether a gate failed matters here; its sentence is not put on the record.
  if (merge_gate(r, automatic)) return;
  std::optional<uint64_t> override_lines;
  // An oversized request goes on only with an override label, and its line count is then reported
  // with the merge. Otherwise it is held. The hold is not put in refusal_memory, so adding the
  // label later works without a new commit.
  if (r.size && r.size->over) {
    if (r.size->override_label) {
      override_lines = r.size->lines;
    } else {
      // The dereference relies on size_gate giving a sentence for a size that is over and has no
      // override label.
      std::string hold = *change_size::size_gate(r.size);
      r.merge_refused = hold;
      // The record shows the hold in every pass that reaches it, but the item is added only at the
      // first telling.
      if (first_telling(key)) {
        size_refused.push_back(SizeRefusedItem{r.number, r.ref, r.title, r.branch, r.sha, hold, r.size->split});
      }
      return;
    }
  }
  forges::Under under = forges::resolve_merge_target(host, call, origin, r);
  // Checked just before the merge call and not remembered, so the target is resolved again in the
  // next pass.
  if (auto stacked = forges::stacking_refusal(r, under)) {
    r.merge_refused = clean(*stacked);
    return;
  }
  forges::ForgeRun run = call(merge_args(origin, r));
  if (run && run->ok()) {
    std::optional<std::string> pipeline;
    if (r.pipeline) pipeline = r.pipeline->id;
    merged.push_back(MergedItem{r.number, r.ref, r.title, r.sha, std::move(pipeline), override_lines});
    return;
  }
  // Failures that may pass are sorted out first; whatever gets beyond this point is remembered and
  // blocks this head for the life of the process.
  if (auto passing = forges::passing_failure(run)) {
    r.merge_retry = clean(*passing);
    return;
  }
  std::string reason = clean(run ? forges::cli_error_text(*run) : run.error().sentence);
  remember(refusal_memory(), key, reason);
  refused.push_back(RefusedItem{r.number, r.ref, r.title, r.sha, reason});
  r.merge_refused = reason;
}

}  // namespace

UpdateOutcome host_update(HostFileService& host_files, const std::string& host, const std::string& cwd, const Mr& r) {
  // Wraps the failure as a forge run so that passing_failure, the same test merge() uses, decides
  // between Retry and Failed. Session, request and refusal errors all go through it. The sentences
  // are not masked here; upkeep() does that.
  auto fail = [](const Failure& why) -> UpdateOutcome {
    forges::ForgeRun as_run = std::unexpected(why);
    if (auto passing = forges::passing_failure(as_run)) return Retry{*passing};
    return Failed{why.sentence};
  };
  auto session = start_hostfs_helper(host_files, host);
  if (!session) return fail(session.error());
  Json req = Json::object();
  req["op"] = "mr_update";
  req["cwd"] = cwd;
  req["branch"] = r.branch;
  req["target"] = r.target;
  req["sha"] = r.sha;
  auto reply = hostfs_request(**session, host, req, {}, 600);
  if (!reply) return fail(reply.error());
  const Json& head = reply->head;
  if (head.is_object() && head.contains("ok") && head["ok"] == true) return read_host_update_answer(head);
  return fail(hostfs_refusal(head));
}

// The order decides which sentence is given: a draft without the label reports the missing label.
// The checks for an empty conflicts and an empty pipeline must stay ahead of the lines that
// dereference them.
std::optional<std::string> merge_gate(const Mr& r, bool automatic) {
  if (!automatic) return "automatic merge is off";
  if (!has_label(r, "accepted")) return "not labeled accepted";
  if (r.draft) return "a draft";
  if (r.squash) return "squash is on, merge by hand";
  if (!r.conflicts) return "mergeability not known yet";
  if (*r.conflicts) return "has conflicts";
  if (!r.pipeline) return "no pipeline";
  // A green pipeline counts only for the current head: if the head is now commit B and the
  // pipeline ran on A, the gate fails even with status "success".
  if (!forty_chars(r.sha) || !forty_chars(r.pipeline->sha) || r.sha != r.pipeline->sha)
    return "the pipeline ran on another commit";
  if (r.pipeline->status != "success") return "the pipeline is not green";
  return std::nullopt;
}

// Copies the sentence as it is, so callers mask outside text beforehand.
PollFailed poll_failure_answer(const Failure& why) {
  PollFailed o;
  o.reason = why.sentence;
  return o;
}

PollAnswer poll_pipelines(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                          bool automatic) {
  auto url = host_git(host_files, host, cwd, {"config", "--get", "remote.origin.url"});
  if (!url) return poll_failure_answer(clean(url.error().sentence));
  // git config --get exits with a non-zero code when the key is not set.
  if (url->code != 0) return poll_failure_answer(Failure("the folder has no origin remote"));
  // Trimmed because git ends the value with a newline.
  auto origin = forges::parse_origin_for_forge(host, text::trim(process::utf8_lossy(url->out)));
  if (!origin) return poll_failure_answer(Failure(clean(origin.error())));

  forges::BoundForgeCall call = forges::bound_forge_call(host_files, host, cwd, *origin);
  auto value = read_list(host, call, *origin);
  if (!value) return poll_failure_answer(value.error());

  std::vector<Mr> records = read_records(call, *origin, *value);
  size_t listed = value->is_array() ? value->size() : 0;
  // If the forge lists 30 entries and 29 become records, listed is 30 and complete is false. A
  // value that is not an array gives 0 and false.
  bool complete = value->is_array() && records.size() == listed;

  PollDone o;
  // The order of the steps matters: merge() reads the sizes that measure() fills in. A request
  // whose upkeep has just pushed is not merged in the same pass, since its record still says it
  // has conflicts and merge_gate stops it.
  for (auto& r : records) upkeep(host_files, host, cwd, automatic, r, o.updated, o.update_conflicts, o.update_failed);
  measure(host_files, host, cwd, *origin, records, call);
  for (auto& r : records) merge(host, cwd, *origin, automatic, r, call, o.merged, o.refused, o.size_refused);
  read_failed_jobs(host, cwd, *origin, records, call);

  o.forge = std::string(forges::forge_kind_name(origin->kind));
  o.sign = std::string(forges::forge_sign(origin->kind));
  o.repo = origin->path;
  o.listed = listed;
  o.complete = complete;
  // Moved last, once no step needs the records any more.
  o.mrs = std::move(records);
  return o;
}

// The inner blocks release each mutex before the next is taken, so no two are held together.
void clear_poll_memories_for_tests() {
  {
    std::lock_guard lock(update_memory().mu);
    update_memory().map.clear();
  }
  {
    std::lock_guard lock(refusal_memory().mu);
    refusal_memory().map.clear();
  }
  std::lock_guard lock(size_refusals_told().mu);
  size_refusals_told().map.clear();
}

}  // namespace ondrel::pipelines
