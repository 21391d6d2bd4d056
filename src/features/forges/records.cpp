/*
 * Turns the JSON answers of GitHub, GitLab and Gitea into the common `Mr` shape with its
 * `Pipeline`, and reads from a request's text whether a coding agent took part. The readers lean
 * on small lookups that give null, none or an empty string for a missing key or a wrong type, so
 * an odd answer loses a field instead of throwing. A request without a usable number is dropped
 * whole. GitHub's and Gitea's check states are folded into the words that the merge check in
 * review.cpp compares, and each run keeps its commit id so that check can match it to the
 * request's head.
 */
#include "features/forges/records.hpp"

#include <array>
#include <cctype>

#include "base/text.hpp"
#include "features/git/runners.hpp"

namespace ondrel::forges {

namespace {

// Lower case is required here: names_agent lowers the text it searches but takes these words as
// they are.
constexpr std::array<std::string_view, 7> kAgents = {"claude", "codex", "copilot", "cursor",
                                                     "gemini", "devin", "aider"};

// The pointer leads into `obj` and lives no longer than it does. A key that holds JSON null still
// gives a pointer, so callers test the type as well.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The text "true" or the number 1 does not count; the value has to be a JSON boolean.
bool json_true(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Keeps "absent" apart from "false", which json_true folds together. The GitLab reader needs this
// to know when to fall back to an older field.
std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// A missing or non-object `outer` gives "", because json_text looks the inner key up through
// member, which returns null for anything but an object.
std::string nested_text(const Json& obj, std::string_view outer, std::string_view inner) {
  auto* o = member(obj, outer);
  return o ? json_text(*o, inner) : std::string();
}

// Trimmed, without leading characters that are not ASCII letters or digits.
std::string_view trailer_line(std::string_view line) {
  line = text::trim(line);
  while (!line.empty() && !text::is_ascii_alnum(line.front())) line.remove_prefix(1);
  return line;
}

// Finds an agent's word anywhere in the text, also inside a longer word or an address, so "Claude
// Opus" matches through "claude".
bool names_agent(std::string_view text) {
  std::string low = text::ascii_lower(text);
  for (auto a : kAgents)
    if (low.find(a) != std::string::npos) return true;
  return false;
}

// Takes the first line that starts with `prefix` and whose name part holds a known agent; lines
// naming someone else are passed over. Lowering ASCII letters keeps the length, so the prefix's
// size cuts the original line at the right place and the name keeps its capitals.
std::optional<std::string> trailer_agent_name(const std::vector<std::string_view>& lines, std::string_view prefix,
                                              int rule) {
  for (auto line : lines) {
    if (!text::ascii_lower(line).starts_with(prefix)) continue;
    std::string_view rest = text::trim(line.substr(prefix.size()));
    std::string_view name;
    // Rule 1 reads a Markdown link: "Generated with [Claude Code](...)" leaves "[Claude
    // Code](...)" after the prefix, and the text up to "]" gives "Claude Code". Without a closing
    // bracket, find returns npos and the whole rest is taken.
    if (rule == 1 && !rest.empty() && rest.front() == '[') {
      rest.remove_prefix(1);
      name = text::trim(rest.substr(0, rest.find(']')));
    } else if (rule == 1) {
      name = text::trim(rest.substr(0, rest.find_first_of("<(")));
    } else {
      // Rule 2 stops at the "<" that opens the address in a co-author line, so an agent's word
      // found just in the address does not count as a name.
      name = text::trim(rest.substr(0, rest.find('<')));
    }
    if (names_agent(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

// JSON parsed from text holds non-negative integers as unsigned, while a value built in code may
// be a signed one; both are taken. Negative numbers, fractions and digits inside a string give
// none.
std::optional<uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::string json_text(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// write_record works from the type's fields() list, so a new member has to be listed there before
// it can be written out.
Json to_json(const FailedJob& j) { return write_record(j); }

Json to_json(const Pipeline& p) { return write_record(p); }

Json to_json(const Mr& m) { return write_record(m); }

// Tests the whole line, address included, whereas agent_trailer tests the name part alone. A
// request can therefore be marked as an agent's and still have an empty agent name.
bool mentions_coding_agent(std::string_view t) {
  for (auto line : git::split_lines(t)) {
    std::string low = text::ascii_lower(trailer_line(line));
    if ((low.starts_with("generated with") || low.starts_with("co-authored-by:")) && names_agent(low)) return true;
  }
  return false;
}

std::string agent_trailer(std::string_view t) {
  std::vector<std::string_view> lines;
  for (auto line : git::split_lines(t)) lines.push_back(trailer_line(line));
  // A "generated with" line anywhere in the text wins over a co-author line, even one that stands
  // above it. The views in `lines` point into `t`, and the name is copied out before they go.
  auto name = trailer_agent_name(lines, "generated with", 1);
  if (!name) name = trailer_agent_name(lines, "co-authored-by:", 2);
  return name ? text::truncate_at_word(*name, 40) : std::string();
}

namespace {

// For forges that list labels as objects with a "name", as the GitHub and Gitea readers expect;
// GitLab's are plain strings and are read in its own reader.
std::vector<std::string> label_names(const Json* labels) {
  std::vector<std::string> out;
  if (!labels || !labels->is_array()) return out;
  for (const auto& l : *labels) {
    auto* name = member(l, "name");
    if (name && name->is_string()) out.push_back(name->get<std::string>());
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Sums up all the checks of a request's head as one run. A missing or empty list gives none, which
// merge_block_reason reports as "no pipeline", not as success.
std::optional<Pipeline> gh_rollup_pipeline(const Json& pr) {
  auto* rollup = member(pr, "statusCheckRollup");
  if (!rollup || !rollup->is_array() || rollup->empty()) return std::nullopt;
  Pipeline p;
  std::string head = json_text(pr, "headRefOid");
  for (const auto& e : *rollup) {
    std::string link = json_text(e, "detailsUrl");
    // The fallback hangs on the type and not on the text: an empty "detailsUrl" string still
    // counts as given, and "targetUrl" is then left alone.
    if (!(member(e, "detailsUrl") && member(e, "detailsUrl")->is_string())) link = json_text(e, "targetUrl");
    auto at = link.find("/actions/runs/");
    if (at == std::string::npos) continue;
    std::string digits;
    // 14 is the length of "/actions/runs/". A link ending in "/actions/runs/123/job/9" gives
    // "123", as the digits stop at the next slash. The first link with digits supplies the id for
    // the whole summary.
    for (size_t i = at + 14; i < link.size() && link[i] >= '0' && link[i] <= '9'; ++i) digits += link[i];
    if (!digits.empty()) {
      p.id = digits;
      break;
    }
  }
  // Checks that do not come from Actions have no run number, so the first 8 characters of the head
  // commit stand in as the id.
  if (p.id.empty()) p.id = text::first_chars(head, 8);
  bool running = false, failed = false, canceled = false;
  for (const auto& e : *rollup) {
    std::string s;
    auto* state = member(e, "state");
    // Entries come in two shapes: one with a "state" text, and one with a "status" that has to be
    // "completed" before its "conclusion" means anything.
    if (state && state->is_string()) {
      s = upper(state->get<std::string>());
      if (s == "PENDING" || s == "EXPECTED") {
        running = true;
        continue;
      }
    } else {
      auto* st = member(e, "status");
      bool complete = st && st->is_string() && text::iequals_ascii(st->get<std::string>(), "completed");
      if (!complete) {
        running = true;
        continue;
      }
      s = upper(json_text(e, "conclusion"));
    }
    if (s == "FAILURE" || s == "ERROR" || s == "TIMED_OUT" || s == "ACTION_REQUIRED" || s == "STARTUP_FAILURE")
      failed = true;
    else if (s == "CANCELLED") canceled = true;
  }
  // One unfinished check outweighs the rest, then a failure, then a cancellation. With SUCCESS,
  // FAILURE and PENDING the result is "running". Conclusions not named above, such as SKIPPED or
  // NEUTRAL, leave it at "success".
  p.status = running ? "running" : failed ? "failed" : canceled ? "canceled" : "success";
  p.sha = head;
  return p;
}

}  // namespace

// A count that is negative or not an integer becomes 0, while a missing path drops the file, since
// there would be nothing to name it by.
std::optional<change_size::ChangedFile> github_changed_file(const Json& file) {
  auto* path = member(file, "path");
  if (!path || !path->is_string()) return std::nullopt;
  change_size::ChangedFile c;
  c.path = path->get<std::string>();
  if (auto* a = member(file, "additions")) c.added = json_u64(*a).value_or(0);
  if (auto* d = member(file, "deletions")) c.deleted = json_u64(*d).value_or(0);
  return c;
}

std::vector<Mr> parse_gh_pr_list(const Json& value) {
  std::vector<Mr> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    auto* num = member(e, "number");
    auto n = num ? json_u64(*num) : std::nullopt;
    if (!n) continue;
    Mr m;
    m.number = *n;
    m.ref = "#" + std::to_string(*n);
    m.title = json_text(e, "title");
    m.url = json_text(e, "url");
    m.branch = json_text(e, "headRefName");
    m.sha = json_text(e, "headRefOid");
    m.target = json_text(e, "baseRefName");
    m.labels = label_names(member(e, "labels"));
    m.draft = json_true(e, "isDraft");
    auto* mergeable = member(e, "mergeable");
    // Any other word, such as UNKNOWN, leaves `conflicts` at none, and a merge is then held back
    // as not known yet.
    if (mergeable && mergeable->is_string()) {
      if (*mergeable == "CONFLICTING") m.conflicts = true;
      else if (*mergeable == "MERGEABLE") m.conflicts = false;
    }
    m.fork = json_true(e, "isCrossRepository");
    m.author = nested_text(e, "author", "login");
    m.author_name = nested_text(e, "author", "name");
    m.created = json_text(e, "createdAt");
    m.updated = json_text(e, "updatedAt");
    std::string body = json_text(e, "body");
    m.agent = mentions_coding_agent(body);
    m.agent_name = agent_trailer(body);
    std::string decision = json_text(e, "reviewDecision");
    if (decision == "CHANGES_REQUESTED") m.review = "changes";
    else if (decision == "APPROVED") m.review = "approved";
    m.pipeline = gh_rollup_pipeline(e);
    if (auto* files = member(e, "files"); files && files->is_array()) {
      // An empty list is set before filling, so "no files changed" stays apart from "the answer
      // had no files", which is none.
      m.files.emplace();
      for (const auto& f : *files)
        if (auto c = github_changed_file(f)) m.files->push_back(std::move(*c));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Mr> gitlab_request_record(const Json& mr) {
  auto* iid = member(mr, "iid");
  auto n = iid ? json_u64(*iid) : std::nullopt;
  if (!n) return std::nullopt;
  Mr m;
  m.number = *n;
  m.ref = "!" + std::to_string(*n);
  m.title = json_text(mr, "title");
  m.url = json_text(mr, "web_url");
  m.branch = json_text(mr, "source_branch");
  if (auto* labels = member(mr, "labels"); labels && labels->is_array())
    for (const auto& l : *labels)
      if (l.is_string()) m.labels.push_back(l.get<std::string>());
  // "draft" decides whenever it is a boolean, even when false; "work_in_progress" is looked at
  // just when it is not.
  if (auto d = json_bool(mr, "draft")) m.draft = *d;
  else if (auto w = json_bool(mr, "work_in_progress")) m.draft = *w;
  m.conflicts = json_bool(mr, "has_conflicts");
  m.sha = json_text(mr, "sha");
  if (auto* hp = member(mr, "head_pipeline"); hp && hp->is_object()) {
    Pipeline p;
    if (auto* id = member(*hp, "id")) {
      if (auto v = json_u64(*id)) p.id = std::to_string(*v);
    }
    p.status = text::ascii_lower(json_text(*hp, "status"));
    p.sha = json_text(*hp, "sha");
    m.pipeline = std::move(p);
  }
  // Either field can turn squash on: a "squash" of false still lets "squash_on_merge" decide.
  if (json_true(mr, "squash")) m.squash = true;
  else if (auto s = json_bool(mr, "squash_on_merge")) m.squash = *s;
  m.target = json_text(mr, "target_branch");
  auto* src = member(mr, "source_project_id");
  auto* dst = member(mr, "target_project_id");
  auto a = src ? json_u64(*src) : std::nullopt;
  auto b = dst ? json_u64(*dst) : std::nullopt;
  // Needs both project ids; when one is missing or unusable the request counts as coming from the
  // same project.
  m.fork = a && b && *a != *b;
  m.author = nested_text(mr, "author", "username");
  m.author_name = nested_text(mr, "author", "name");
  m.created = json_text(mr, "created_at");
  m.updated = json_text(mr, "updated_at");
  std::string description = json_text(mr, "description");
  m.agent = mentions_coding_agent(description);
  m.agent_name = agent_trailer(description);
  // Requested changes win over an approval given on the same request.
  if (json_text(mr, "detailed_merge_status") == "requested_changes") m.review = "changes";
  else if (json_true(mr, "approved")) m.review = "approved";
  return m;
}

// Reads the pull object alone when `status` is null, which leaves the pipeline unset. Nothing
// returned points into either argument.
std::optional<Mr> parse_gitea_pull(const Json& pull, const Json* status) {
  auto* num = member(pull, "number");
  auto n = num ? json_u64(*num) : std::nullopt;
  if (!n) return std::nullopt;
  Mr m;
  m.number = *n;
  m.ref = "#" + std::to_string(*n);
  m.title = json_text(pull, "title");
  m.url = json_text(pull, "html_url");
  m.branch = nested_text(pull, "head", "ref");
  m.labels = label_names(member(pull, "labels"));
  std::string lowered_title = text::ascii_lower(text::trim_start(m.title));
  // A title that starts with "WIP:" or "[WIP]", in any case and after leading spaces, marks a
  // draft even when the "draft" field is false or missing.
  m.draft = json_true(pull, "draft") || lowered_title.starts_with("wip:") || lowered_title.starts_with("[wip]");
  if (auto mergeable = json_bool(pull, "mergeable")) m.conflicts = !*mergeable;
  std::string head_sha = nested_text(pull, "head", "sha");
  // Lowered here and in the pipeline's sha below, because the merge check compares the two byte
  // for byte.
  m.sha = text::ascii_lower(head_sha);
  m.target = nested_text(pull, "base", "ref");
  const Json* head_repo = member(pull, "head") ? member(*member(pull, "head"), "repo") : nullptr;
  const Json* base_repo = member(pull, "base") ? member(*member(pull, "base"), "repo") : nullptr;
  // With no repository object for the head there is nothing to show that the branch lives in the
  // base repository, so it counts as a fork.
  if (!head_repo || !head_repo->is_object()) {
    m.fork = true;
  } else {
    const Json* head_id = member(*head_repo, "id");
    const Json* base_id = base_repo ? member(*base_repo, "id") : nullptr;
    if (head_id && json_u64(*head_id)) m.fork = !base_id || *head_id != *base_id;
  }
  m.author = nested_text(pull, "user", "login");
  m.author_name = nested_text(pull, "user", "full_name");
  m.created = json_text(pull, "created_at");
  m.updated = json_text(pull, "updated_at");
  std::string body = json_text(pull, "body");
  m.agent = mentions_coding_agent(body);
  m.agent_name = agent_trailer(body);
  if (status && status->is_object()) {
    bool has = false;
    // A status that lists no checks at all gives no pipeline; otherwise its state would fall
    // through to "running" below and wait for checks that do not exist.
    if (auto* total = member(*status, "total_count"); total && json_u64(*total) && *json_u64(*total) > 0) has = true;
    else if (auto* list = member(*status, "statuses"); list && list->is_array() && !list->empty()) has = true;
    if (has) {
      Pipeline p;
      p.id = text::first_chars(head_sha, 8);
      std::string state = json_text(*status, "state");
      p.status = (state == "success" || state == "warning") ? "success"
                 : (state == "error" || state == "failure") ? "failed"
                                                            : "running";
      p.sha = text::ascii_lower(json_text(*status, "sha"));
      m.pipeline = std::move(p);
    }
  }
  return m;
}

// Missing keys become null and not absent. The login sits under "author", where comment_author
// looks for it, and the time keeps the key "created_at" that latest_counted_verdict tries first.
Json normalize_gitea_comment(const Json& c) {
  auto copy = [&](std::string_view key) -> Json {
    auto* v = member(c, key);
    return v ? *v : Json(nullptr);
  };
  Json author = Json::object();
  const Json* user = member(c, "user");
  const Json* login = user ? member(*user, "login") : nullptr;
  author["login"] = login ? *login : Json(nullptr);
  Json out = Json::object();
  out["id"] = copy("id");
  out["body"] = copy("body");
  out["author"] = std::move(author);
  out["created_at"] = copy("created_at");
  return out;
}

}  // namespace ondrel::forges
