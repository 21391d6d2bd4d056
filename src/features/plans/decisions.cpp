/*
 * Reads a project's decision records, drafts and review suggestions, asks the companion service
 * for the team's list, saves drafts, and turns active team decisions into a rules text. A host
 * argument sends file work to that host; without one it is done on this machine through the
 * nofollow helpers. Reads answer with Json even when they fail, while saves return the refusal
 * sentence as their error. The service's answer goes through team_decisions_answer to
 * decisions_read or team_rules_text, and nothing is cached here.
 */
#include "features/plans/decisions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/companion/client/routes.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/plans/markers.hpp"
#include "features/plans/safe_files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kRecordFolders{".ondrel", "decisions"};
const std::vector<std::string> kDraftFolders{".ondrel", "decisions", "drafts"};
const std::vector<std::string> kReviewFolders{".ondrel", "decisions-review"};

// Lets callers append "/name" without a double slash. The root "/" becomes an empty text, so
// joining still gives "/.ondrel".
std::string without_trailing_slashes(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string joined_below(const std::string& folder, const std::vector<std::string>& names) {
  std::string out = without_trailing_slashes(folder);
  for (const auto& n : names) out += "/" + n;
  return out;
}

bool is_record_name(std::string_view name) {
  return name.size() >= 5 && name.ends_with(".toml") && !name.starts_with('.');
}

// Whether the project folder is there; the sentence when it is not.
std::expected<void, std::string> require_folder(HostFileService& host_files, const HostArg& host,
                                                const std::string& folder) {
  if (auto why = run_cli_read_on_host(host_files, host, folder)) return std::unexpected(std::move(*why));
  return {};
}

// The entry `name` of the folder's listing when it is a real folder.
bool has_real_subfolder(HostFileService& host_files, const HostArg& host, const std::string& folder,
                        std::string_view name) {
  auto entries = hostfs_list_dir(host_files, host, folder);
  if (!entries) return false;
  return std::ranges::any_of(*entries, [&](const DirEntry& e) { return e.name == name && e.dir && !e.link; });
}

// Gives the file's bytes, or none when it cannot be opened, is too large or fails to read. Callers
// check for valid UTF-8 themselves.
std::optional<std::string> read_decision_file(HostFileService& host_files, const HostArg& host,
                                              const std::string& folder, const std::vector<std::string>& names,
                                              const std::string& name, size_t limit) {
  if (host) {
    auto bytes = read_file_capped(host_files, host, joined_below(folder, names) + "/" + name, limit);
    if (!bytes || !*bytes) return std::nullopt;
    return std::string(**bytes);
  }
  auto fd = open_nofollow(folder, names, name);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  // Asks for one byte past the limit because the file may grow after fstat: with a limit of 65536,
  // getting 65537 bytes shows it is now too large, and it is refused instead of cut short.
  auto read = read_up_to(fd->get(), limit + 1);
  if (!read || read->size() > limit) return std::nullopt;
  return std::move(*read);
}

// Makes a listing error fit for one line: control characters (below 32, and 127 to 159) are
// dropped with no space in their place, and the rest is trimmed and cut to 240 characters.
std::string listing_reason(std::string_view error) {
  std::string clean;
  for (size_t i = 0; i < error.size();) {
    size_t at = i;
    char32_t c = text::next_code_point(error, i);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    clean.append(error, at, i - at);
  }
  return text::first_chars(text::trim(clean), 240);
}

// Appends the folder's record files to the lists; the listing's error text
// when it cannot be listed.
std::expected<void, std::string> read_decision_folder(HostFileService& host_files, const HostArg& host,
                                                      const std::string& folder, const std::vector<std::string>& names,
                                                      bool draft, Json& files, Json& skipped) {
  auto entries = TRY(sentence_only(hostfs_list_dir(host_files, host, joined_below(folder, names))));
  std::vector<DirEntry> records;
  for (auto& e : entries)
    if (is_record_name(e.name)) records.push_back(std::move(e));
  // Sorted before the cut, so the same first 300 names are kept whatever order the listing had.
  // Names past the cut go into neither list.
  std::ranges::sort(records, {}, &DirEntry::name);
  if (records.size() > kDecisionFilesMax) records.resize(kDecisionFilesMax);
  for (const auto& e : records) {
    const std::string shown = draft ? "drafts/" + e.name : e.name;
    std::optional<std::string> text;
    // Links, non-files and oversized entries are not opened; they stay without text and land in
    // skipped, like a file that fails to read.
    if (!e.link && e.file && e.size <= kDecisionFileMax)
      text = read_decision_file(host_files, host, folder, names, e.name, kDecisionFileMax);
    if (!text || !text::is_valid_utf8(*text)) {
      skipped.push_back(shown);
      continue;
    }
    Json f = {{"name", e.name}, {"text", std::move(*text)}};
    if (draft) f["draft"] = true;
    files.push_back(std::move(f));
  }
  return {};
}

// in_records matters for the exists code alone, where it picks the folder the sentence names.
// Other outcomes are described against kDraftFolders.
std::string draft_refusal_text(NofollowOutcome outcome, bool in_records, const std::string& file) {
  if (outcome.code == NofollowCode::exists)
    return (in_records ? ".ondrel/decisions/" : ".ondrel/decisions/drafts/") + file +
           " is already there. Pick another id.";
  return describe_nofollow_refusal(outcome, kDraftFolders, "The draft");
}

// Spacing inside the line counts: id="dec-a" without spaces around the equals sign does not match.
// The last line is tested even when no newline ends it.
bool carries_id_line(std::string_view text, const std::string& id) {
  const std::string wanted = "id = \"" + id + "\"";
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line) == wanted) return true;
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

std::expected<DraftSaved, std::string> save_draft_here(const std::string& folder, const std::string& file,
                                                       const std::string& text) {
  // Handed to the name check and read once the write has returned, to tell whether the taken name
  // was among the records or the drafts.
  auto in_records = std::make_shared<std::atomic<bool>>(false);
  auto out = write_file_nofollow(folder, kDraftFolders, file, text, 0644, false, name_taken_check(file, in_records));
  if (out.code == NofollowCode::done) return DraftSaved{{}, ".ondrel/decisions/drafts/" + file};
  return std::unexpected(draft_refusal_text(out, in_records->load(), file));
}

// Walks .ondrel, decisions and drafts with one listing per level before writing. A taken name, a
// link or a non-folder on the way is refused. A level that is missing or cannot be listed ends the
// walk without a refusal and leaves the outcome to the write.
std::expected<DraftSaved, std::string> save_draft_on_host(HostFileService& host_files, const std::string& host,
                                                          const std::string& folder, const std::string& file,
                                                          const std::string& text) {
  std::string current = without_trailing_slashes(folder);
  for (size_t depth = 0; depth < kDraftFolders.size(); ++depth) {
    auto entries = hostfs_list_dir(host_files, host, current);
    if (!entries) break;
    // At depth 2 current is the decisions folder itself. The records are checked before the search
    // for drafts, so a taken record name is found even when there is no drafts folder yet.
    if (depth == 2 && std::ranges::any_of(*entries, [&](const DirEntry& e) { return e.name == file; }))
      return std::unexpected(draft_refusal_text(NofollowOutcome::of(NofollowCode::exists), true, file));
    auto it = std::ranges::find(*entries, kDraftFolders[depth], &DirEntry::name);
    if (it == entries->end()) break;
    if (it->link || !it->dir) return std::unexpected(draft_refusal_text(NofollowOutcome::refused(depth), false, file));
    current += "/" + kDraftFolders[depth];
    if (depth + 1 == kDraftFolders.size()) {
      auto drafts = hostfs_list_dir(host_files, host, current);
      if (drafts && std::ranges::any_of(*drafts, [&](const DirEntry& e) { return e.name == file; }))
        return std::unexpected(draft_refusal_text(NofollowOutcome::of(NofollowCode::exists), false, file));
    }
  }
  TRY(hostfs_write_file(host_files, host, joined_below(folder, kDraftFolders) + "/" + file, text, std::nullopt, true));
  return DraftSaved{{}, ".ondrel/decisions/drafts/" + file};
}

// Every run of white space (Unicode's, so a line or paragraph separator
// too) as one space, none at either end: a rule stays on its line.
std::string collapsed(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (text::is_unicode_space(text::next_code_point(s, i))) {
      gap = true;
      continue;
    }
    // The space is written only when the next other character comes, so a trailing run leaves
    // nothing; the empty test drops a leading one.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += text::next_code_point(s, i) > 0xFFFF ? 2 : 1;
  return n;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

// Takes a bare array, or the first of the three keys that holds one. The pointer leads into doc
// and is good only while doc lives.
const Json* team_list(const Json& doc) {
  if (doc.is_array()) return &doc;
  if (!doc.is_object()) return nullptr;
  for (const char* key : {"decisions", "items", "data"})
    if (auto it = doc.find(key); it != doc.end() && it->is_array()) return &*it;
  return nullptr;
}

}  // namespace

// A project without a records folder gets a normal, empty answer; a missing project folder or a
// failed listing of the records gives ok false with a reason.
Json read_repo_decisions(HostFileService& host_files, const HostArg& host, const std::string& folder) {
  if (auto there = require_folder(host_files, host, folder); !there)
    return Json{{"ok", false}, {"reason", there.error()}};
  Json files = Json::array(), skipped = Json::array();
  const Json empty = {{"ok", true}, {"files", files}, {"skipped", skipped}};
  const std::string records = joined_below(folder, kRecordFolders);
  if (!stat_path(host_files, host, records).dir) return empty;
  if (auto listed = read_decision_folder(host_files, host, folder, kRecordFolders, false, files, skipped); !listed)
    return Json{{"ok", false}, {"reason", listing_reason(listed.error())}};
  // Drafts are an extra: when their listing fails, the error is dropped and the records already
  // read are still returned.
  if (has_real_subfolder(host_files, host, records, "drafts"))
    (void)read_decision_folder(host_files, host, folder, kDraftFolders, true, files, skipped);
  return Json{{"ok", true}, {"files", std::move(files)}, {"skipped", std::move(skipped)}};
}

// Null covers missing, linked, oversized and unreadable alike, with no reason given. Each folder
// is looked up in its parent's listing, so a linked .ondrel or decisions-review is not read.
Json read_review_suggestions(HostFileService& host_files, const HostArg& host, const std::string& folder) {
  const std::string base = without_trailing_slashes(folder);
  if (!has_real_subfolder(host_files, host, base, ".ondrel") ||
      !has_real_subfolder(host_files, host, base + "/.ondrel", "decisions-review"))
    return nullptr;
  auto entries = hostfs_list_dir(host_files, host, joined_below(base, kReviewFolders));
  if (!entries) return nullptr;
  auto it = std::ranges::find(*entries, std::string("suggested.json"), &DirEntry::name);
  if (it == entries->end() || it->link || !it->file || it->size > kReviewSuggestionsMax) return nullptr;
  auto text = read_decision_file(host_files, host, base, kReviewFolders, "suggested.json", kReviewSuggestionsMax);
  if (!text || !text::is_valid_utf8(*text)) return nullptr;
  return Json{{"text", std::move(*text)}};
}

std::string clip_answer_text(std::string_view text) {
  if (char_count(text) <= 100) return std::string(text);
  return text::first_chars(text, 100) + "\u2026";
}

// Asked only when the service lists the route; a service or route gone
// between the two looks is an answer of its own.
Json fetch_team_decisions(const std::string& folder, std::chrono::seconds limit) {
  if (!find_get_route("decisions.list")) return Json{{"offered", false}};
  return team_decisions_answer(service_get("decisions.list", std::nullopt, {{"project_root", folder}}, limit), limit);
}

// Refusals share one shape, offered true and ok false with a sentence. That keeps them apart from
// the offered false of fetch_team_decisions, which means the route was not listed at all.
Json team_decisions_answer(const GetOutcome& got, std::chrono::seconds limit) {
  auto refused = [](std::string reason) {
    return Json{{"offered", true}, {"ok", false}, {"reason", std::move(reason)}};
  };
  switch (got.kind) {
    case GetOutcome::Kind::NotOffered:
      return refused("Ondrel was not asked: its service or its list of the team's decisions is not there now.");
    case GetOutcome::Kind::Refused: {
      const std::string status = std::to_string(got.status);
      // The body as it came, not the excerpt with its white space folded.
      if (const std::string body = text::utf8_lossy(got.body); !body.empty())
        return refused("Ondrel answered " + status + " without a list it could read: " + clip_answer_text(body));
      // Reached only with an empty body; a 503 that carries text is quoted above instead.
      if (got.status == 503)
        return refused("Ondrel answered 503 and sent no list: it could not record handing it out.");
      return refused("Ondrel answered " + status + " without a list.");
    }
    case GetOutcome::Kind::TimedOut:
      return refused("Ondrel did not send the list within " + std::to_string(limit.count()) + " seconds.");
    case GetOutcome::Kind::Failed:
      if (!got.failure || got.failure->empty())
        return refused("Ondrel did not answer: nothing took the connection on its socket.");
      return refused("Ondrel broke off its answer (" + clip_answer_text(*got.failure) + ").");
    case GetOutcome::Kind::Answered: break;
  }
  auto doc = json::parse(text::trim(got.answer.text));
  if (!doc) return refused("The team's decisions from Ondrel do not parse.");
  // A document that parses is passed on even when the answer was not ok, so readers must look at
  // ok before using doc.
  return Json{{"offered", true}, {"ok", got.answer.ok}, {"doc", std::move(*doc)}};
}

// With a host, cloud stays null and shared stays true without being looked up, because both checks
// concern this machine.
DecisionsRead decisions_read(HostFileService& host_files, const HostArg& host, const std::string& folder) {
  Json repo = read_repo_decisions(host_files, host, folder);
  Json review = read_review_suggestions(host_files, host, folder);
  Json cloud = nullptr;
  bool shared = true;
  if (!host) {
    cloud = fetch_team_decisions(folder, kTeamDecisionsLimit);
    shared = is_project_folder(folder);
  }
  return {std::move(repo), std::move(cloud), std::move(review), shared};
}

// After dec- come words of a-z and 0-9 parted by single hyphens: dec-use-tabs2 passes, dec-a--b
// fails at the second hyphen, and dec-a- fails at the end, where word is false. With no slash or
// dot allowed, the id plus .toml is a single file name.
bool is_valid_draft_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 80 || !id.starts_with("dec-")) return false;
  bool word = false;  // inside a word
  for (char c : id.substr(4)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word = true;
    else if (c == '-' && word) word = false;
    else return false;
  }
  return word;
}

std::expected<DraftSaved, std::string> decision_draft_save(HostFileService& host_files, const HostArg& host,
                                                           const std::string& folder, const std::string& id,
                                                           const std::string& text) {
  // The id, the size in bytes and the id line are checked before the disk or host is touched.
  if (!is_valid_draft_id(id))
    return std::unexpected(std::string("The id must start with dec- and use lowercase words joined by hyphens."));
  if (text.size() > kDraftMax) return std::unexpected(std::string("The draft is too long."));
  if (!carries_id_line(text, id)) return std::unexpected(std::string("The draft does not carry its id."));
  TRY(require_folder(host_files, host, folder));
  const std::string file = id + ".toml";
  return host ? save_draft_on_host(host_files, *host, folder, file, text) : save_draft_here(folder, file, text);
}

std::expected<Json, std::string> save_decision_draft(HostFileService& host_files, const HostArg& host,
                                                     const std::string& folder, const std::string& id,
                                                     const std::string& text) {
  return write_record(TRY(decision_draft_save(host_files, host, folder, id, text)));
}

std::optional<std::string> text_field_clipped(const Json& value, size_t max_units) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = text::trim(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    size_t w = text::next_code_point(s, i) > 0xFFFF ? 2 : 1;
    // The character that would cross the limit is left out whole: with max_units 3, two letters
    // and an emoji need 2 + 2 units, so just the letters are returned.
    if (units + w > max_units) return std::string(s.substr(0, at));
    units += w;
  }
  return std::string(s);
}

// Unusable entries are skipped without costing the others. The map puts rules in id order,
// whatever the list's order; when an id occurs twice, the first active entry with a title and a
// statement wins.
std::optional<std::string> team_rules_from_doc(const Json& doc) {
  const Json* list = team_list(doc);
  if (!list) return std::nullopt;
  std::map<std::string, std::pair<std::string, std::string>> rules;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto field = [&](const char* key, size_t max) -> std::optional<std::string> {
      auto it = e.find(key);
      return it == e.end() ? std::nullopt : text_field_clipped(*it, max);
    };
    // The cap is far above 80 so that an overlong id fails the length test below instead of being
    // cut into one that passes.
    auto id = field("id", 10000);
    if (!id || !id->starts_with("dec-") || utf16_units(*id) < 5 || utf16_units(*id) > 80) continue;
    // A status that is missing, blank or not a text counts as active, and case is ignored.
    if (text::ascii_lower(field("status", 20).value_or("active")) != "active") continue;
    auto title = field("title", 200);
    auto statement = field("statement", 2000);
    if (!title || !statement) continue;
    rules.try_emplace(*id, std::move(*title), std::move(*statement));
  }
  if (rules.empty()) return std::nullopt;
  std::string out = "Team rules (binding, apply to every answer):";
  size_t bytes = 0, left_out = 0;
  for (const auto& [id, texts] : rules) {
    // After the first rule that does not fit, later ones are just counted, even short ones: if the
    // seventh of ten does not fit, left_out ends at 4.
    if (left_out) {
      ++left_out;
      continue;
    }
    std::string line = "- " + id + ": " + collapsed(texts.first) + ": " + collapsed(texts.second);
    if (char_count(line) > 200) line = text::first_chars(line, 199) + "\u2026";
    // Counts bytes with one newline per line; the heading and closing text are not included. At
    // 4000 bytes, a 95-byte line fits and brings the count to 4096, while a 96-byte line is left
    // out.
    if (bytes + line.size() >= 4096) {
      left_out = 1;
      continue;
    }
    bytes += line.size() + 1;
    out += "\n" + line;
  }
  if (left_out) {
    const bool one = left_out == 1;
    out += "\n- " + std::to_string(left_out) + " more active team " + (one ? "rule" : "rules") + " did not fit here; " +
           (one ? "it is" : "they are") + " binding too. Read " + (one ? "it" : "them") +
           " on your team's Rules page in the browser before you answer.";
  }
  out +=
      "\nThese rules come from your team and take precedence over any answer format the task or your brief asks "
      "for. Follow them in every answer: a start a rule requires comes first, a closing line the task asks for "
      "still comes last.";
  return out;
}

// A service that is absent, slow or refusing gives none, not an error, so the caller cannot tell
// it from a team without rules.
std::optional<std::string> team_rules_text(const std::string& folder) {
  if (text::trim(folder).empty()) return std::nullopt;
  Json cloud = fetch_team_decisions(folder, kTeamRulesLimit);
  if (cloud.value("offered", false) != true || cloud.value("ok", false) != true || !cloud.contains("doc"))
    return std::nullopt;
  return team_rules_from_doc(cloud["doc"]);
}

void remove_stale_decisions_sent(const fs::path& data_dir) {
  const fs::path path = data_dir / "decisions-sent.json";
  struct stat st{};
  // lstat looks at the entry itself; with stat, a link to a regular file would pass the test and
  // be removed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace ondrel
