/*
 * Reads the knowledge records of the Orchestrator's folder as plain Json answers and removes
 * single entries. read_orchestrator_memory takes the daemon's body or the command line's output,
 * has parse_memory_answer turn it into one shape, and passes it to reread_withheld_memory, which
 * collects what it can in parts when the records were withheld. One good answer is kept in g_entry
 * under g_memory_mu. remove_knowledge_entry_body clears it once a removal may have happened, so
 * the next read shows the real state.
 */
#include "features/knowledge/memory.hpp"

#include <filesystem>
#include <mutex>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/knowledge/knowledge_list.hpp"

namespace ondrel::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWithheldDefault = "Ondrel withheld the records.";
// Counted in bytes, not characters: 101 times "é" is 202 bytes in UTF-8 and too long.
constexpr size_t kMaxEntryBytes = 200;

// `key` is the folder on this computer, or "host:folder" for a host.
struct MemoryEntry {
  std::string key;
  Clock::time_point stored_at;
  Json answer;
};

// Guards g_entry for the short lookup, store and clear; no read runs while it is held. There is
// one slot, so reading another folder replaces the answer of the last.
std::mutex g_memory_mu;
std::optional<MemoryEntry> g_entry;

// Returns a copy, and only for the same key within kMemoryLife; an entry that has reached that age
// is passed over but stays until it is replaced or cleared.
std::optional<Json> lookup(const std::string& key) {
  std::lock_guard lk(g_memory_mu);
  if (!g_entry || g_entry->key != key || Clock::now() - g_entry->stored_at >= kMemoryLife) return std::nullopt;
  return g_entry->answer;
}

// Error answers are not kept, so the next call reads again. An answer put together by
// reread_withheld_memory has ok true and is kept, which saves repeating its several reads.
void store(const std::string& key, const Json& answer) {
  if (answer.value("ok", false) != true) return;
  std::lock_guard lk(g_memory_mu);
  g_entry = MemoryEntry{key, Clock::now(), answer};
}

// Skips blank lines and cuts the first other one to `chars` characters; empty when there is none.
std::string first_line_clipped(std::string_view text, size_t chars) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    auto line = text::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) return text::first_chars(line, chars);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Decodes code points instead of testing bytes: the second byte of "É" in UTF-8 is 0x89, which
// taken alone would look like a control character.
bool has_control(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (text::is_control(text::next_code_point(s, i))) return true;
  return false;
}

// The daemon's contract answer of a GET, whatever its status; none for any
// other outcome (the command line answers then).
std::optional<std::string> daemon_body(const GetOutcome& got) {
  if (got.kind == GetOutcome::Kind::Answered) return got.answer.text;
  return std::nullopt;
}

}  // namespace

Json memory_error_answer(const std::string& reason, bool needs_update) {
  return Json{
      {"ok", false}, {"needs_update", needs_update}, {"reason", reason}, {"facts", Json::array()}, {"total", 0}};
}

// Has ok true, so it is stored like a list with facts.
Json memory_empty_answer() { return Json{{"ok", true}, {"facts", Json::array()}, {"total", 0}}; }

// `message` is only searched for the marker; its other text does not reach the reason. The
// "withheld" member is what makes reread_withheld_memory act on the answer.
Json memory_withheld_answer(std::string_view message) {
  const bool unadmitted = message.find("release.unadmitted_content") != std::string_view::npos;
  std::string reason = std::string("Ondrel withheld the records") +
                       (unadmitted ? " (release.unadmitted_content)" : "") +
                       ": a record trips the gateway's redaction floor.";
  return Json{{"ok", false},      {"needs_update", false},  {"withheld", true},
              {"reason", reason}, {"facts", Json::array()}, {"total", 0}};
}

// Takes the first object that bears the local-read contract, wherever it stands in the output, and
// only without one falls back to the printed words. Serves both the daemon's body, with empty
// `errors`, and the output of the command line.
Json parse_memory_answer(std::string_view output, std::string_view errors) {
  auto doc = first_object_where(output, [](const Json& o) {
    auto c = o.find("contract");
    return c != o.end() && *c == kLocalReadContract;
  });
  if (doc) {
    auto kind = doc->find("kind");
    if (kind == doc->end() || !kind->is_string()) return memory_error_answer("Unexpected answer from Ondrel.", false);
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "knowledge.list") {
      Json facts = Json::array();
      if (auto f = doc->find("facts"); f != doc->end() && f->is_array()) facts = *f;
      // The number of facts at hand stands in when the answer has no unsigned "total"; a given
      // total may be larger than the list.
      Json total = facts.size();
      if (auto t = doc->find("total"); t != doc->end() && t->is_number_unsigned()) total = *t;
      Json truncated = doc->value("truncated", Json(false));
      return Json{{"ok", true}, {"facts", std::move(facts)}, {"total", total}, {"truncated", truncated}};
    }
    if (k == "error") {
      auto code = error_member(*doc, "code");
      std::string message = error_member(*doc, "message").value_or("Ondrel reported an error.");
      // "withheld" keeps its own form so the reader can try again in parts, and an unknown project
      // counts as having no records. Other codes end as an error with the daemon's message.
      if (code == "withheld") return memory_withheld_answer(message);
      if (code == "not_found" || code == "no_project") return memory_empty_answer();
      return memory_error_answer(message, false);
    }
    return memory_error_answer("Unexpected answer from Ondrel (" + k + ").", false);
  }
  // Usage help in place of an answer is taken as a tool that lacks the command, and is the one
  // case here that sets needs_update. It is tested before the other phrases.
  std::string joined = std::string(output) + "\n" + std::string(errors);
  if (joined.find("Usage") != std::string::npos)
    return memory_error_answer("Needs a newer Ondrel (Local Read v1: ondrel knowledge list --json).", true);
  if (joined.find("No knowledge stored") != std::string::npos) return memory_empty_answer();
  std::string line = first_line_clipped(joined, 240);
  return memory_error_answer(line.empty() ? "Ondrel did not answer." : line, false);
}

// Trims first, so white space around the text does no harm; what is left must be 1 to 200 bytes
// without control characters.
std::optional<std::string> usable_entry_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (t.empty() || t.size() > kMaxEntryBytes || has_control(t)) return std::nullopt;
  return std::string(t);
}

// Returns the key as given, not trimmed, because collect_memory_facts compares it whole with the
// stored key. For the same reason control characters are looked for in the untrimmed text.
std::optional<std::string> usable_handoff_key(const std::optional<std::string>& key) {
  if (!key || has_control(*key)) return std::nullopt;
  const size_t size = text::trim(*key).size();
  if (size == 0 || size > kMaxEntryBytes) return std::nullopt;
  return *key;
}

// Appends facts in their order, leaving out any whose category and key are already in `list`; the
// one collected first wins. If the list holds handoff/a and the answer brings handoff/a and
// finding/x, only finding/x is added. With `key` set, facts under another key are passed over.
void collect_memory_facts(Json& list, const Json& answer, const std::optional<std::string>& key) {
  auto facts = answer.find("facts");
  if (facts == answer.end() || !facts->is_array()) return;
  // A missing or non-string member, or a fact that is not an object, reads as null, so two facts
  // lacking both members count as the same one.
  auto text_or_null = [](const Json& f, const char* k) {
    auto it = f.is_object() ? f.find(k) : f.end();
    return it != f.end() && it->is_string() ? *it : Json(nullptr);
  };
  for (const auto& f : *facts) {
    const Json k = text_or_null(f, "key");
    if (key && k != Json(*key)) continue;
    const Json c = text_or_null(f, "category");
    bool seen = false;
    for (const auto& have : list)
      if (text_or_null(have, "category") == c && text_or_null(have, "key") == k) {
        seen = true;
        break;
      }
    if (!seen) list.push_back(f);
  }
}

// Returns any answer not marked withheld unchanged. For a withheld one it asks for smaller parts,
// since a part without the withheld record can still be answered, and joins them with handoff
// notes first. The result has ok true and still says withheld, so the caller can show the facts
// along with the reason.
Json reread_withheld_memory(const Json& answer, const MemoryReader& reader, const std::optional<std::string>& handoff) {
  if (answer.value("withheld", Json()) != true) return answer;
  std::string first_reason = kWithheldDefault;
  if (auto r = answer.find("reason"); r != answer.end() && r->is_string()) first_reason = r->get<std::string>();
  auto ok = [](const Json& a) { return a.value("ok", Json()) == true; };
  Json list = Json::array();
  Json notes = reader(200, std::string("handoff"), std::nullopt);
  if (ok(notes)) {
    collect_memory_facts(list, notes, std::nullopt);
  } else if (handoff) {
    // Used when the handoff notes as a whole cannot be read: asks for the one note by its key. The
    // query may bring other notes too, so the exact key is filtered again while collecting.
    Json mine = reader(50, std::string("handoff"), *handoff);
    if (ok(mine)) collect_memory_facts(list, mine, *handoff);
  }
  // Goes from the largest part to the smallest and stops at the first that is answered: if 200 is
  // withheld and 50 is not, 12 is not asked. Notes already collected are not added twice.
  for (uint32_t limit : {200u, 50u, 12u}) {
    Json all = reader(limit, std::nullopt, std::nullopt);
    if (!ok(all)) continue;
    collect_memory_facts(list, all, std::nullopt);
    break;
  }
  // Counted before `list` is moved into the answer, which leaves it without its facts.
  const size_t total = list.size();
  return Json{{"ok", true},
              {"facts", std::move(list)},
              {"total", total},
              {"withheld", true},
              {"reason", first_reason +
                             " The other records were read one part at a time; only the part with that record is "
                             "missing."}};
}

// Folder, category and query are quoted because the line is run by a shell, which would otherwise
// split or interpret them.
std::string memory_list_line(const std::string& folder, uint32_t limit, const std::optional<std::string>& category,
                             const std::optional<std::string>& query) {
  std::string line = "ondrel knowledge list --json --project-root " + process::shell_quote(folder) + " --limit " +
                     std::to_string(limit);
  if (category) line += " --category " + process::shell_quote(*category);
  if (query) line += " --query " + process::shell_quote(*query);
  return line;
}

// The same request as a list of arguments, so nothing is quoted. The query goes in only beside a
// category, which is how reread_withheld_memory sends one; the folder is handed to host_ondrel_cli
// instead.
std::vector<std::string> host_memory_list_args(uint32_t limit, const std::optional<std::string>& category,
                                               const std::optional<std::string>& query) {
  std::vector<std::string> args = {"knowledge", "list", "--json", "--limit", std::to_string(limit)};
  if (category) {
    args.insert(args.end(), {"--category", *category});
    if (query) args.insert(args.end(), {"--query", *query});
  }
  return args;
}

Json read_memory_cli(const std::string& folder, uint32_t limit, const std::optional<std::string>& category,
                     const std::optional<std::string>& query) {
  auto run = run_ondrel_shell_line_at_root(memory_list_line(folder, limit, category, query), folder);
  if (!run) return memory_error_answer(run.error(), false);
  return parse_memory_answer(run->stdout_bytes, run->stderr_bytes);
}

Json read_memory_on_host(HostFileService& host_files, const std::string& host, const std::string& folder,
                         uint32_t limit, const std::optional<std::string>& category,
                         const std::optional<std::string>& query) {
  auto run = host_ondrel_cli(host_files, host, folder, host_memory_list_args(limit, category, query), "");
  if (!run) return memory_error_answer(run.error().sentence, false);
  // The host hands back raw bytes; read as text, as this computer's runs are.
  return parse_memory_answer(process::utf8_lossy(run->out), run->err);
}

// On this computer the daemon is asked first and the command line only when it gave no contract
// answer; a host is read by the command line alone. `force` skips the lookup, but the new answer
// is still stored.
Json read_orchestrator_memory(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& folder, bool force, const std::optional<std::string>& handoff_arg) {
  const auto handoff = usable_handoff_key(handoff_arg);
  Json answer;
  std::string key;
  if (!host) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return memory_error_answer("The Orchestrator's folder is missing.", false);
    key = folder;
    if (!force)
      if (auto hit = lookup(key)) return *hit;
    auto got = service_get("knowledge.list", std::nullopt, {{"project_root", folder}, {"limit", "1000"}}, kReadLimit);
    if (auto body = daemon_body(got)) answer = parse_memory_answer(*body, "");
    else answer = read_memory_cli(folder, 1000, std::nullopt, std::nullopt);
    // Second reads of a withheld answer go through the command line, even when the first came from
    // the daemon, because they need a limit and a category of their own.
    answer = reread_withheld_memory(
        answer, [&](uint32_t l, const auto& c, const auto& q) { return read_memory_cli(folder, l, c, q); }, handoff);
  } else {
    key = *host + ":" + folder;
    if (!force)
      if (auto hit = lookup(key)) return *hit;
    // One reader serves the first full read and the smaller ones, so they all go to the same host
    // and folder.
    auto reader = [&](uint32_t l, const auto& c, const auto& q) {
      return read_memory_on_host(host_files, *host, folder, l, c, q);
    };
    answer = reread_withheld_memory(reader(1000, std::nullopt, std::nullopt), reader, handoff);
  }
  store(key, answer);
  return answer;
}

// Gives the sentence to show, or the reason as the error. It asks the daemon first and uses the
// command line only when the reply is neither Failed nor Answered.
std::expected<std::string, std::string> remove_knowledge_entry_body(const std::string& folder,
                                                                    const std::string& category_arg,
                                                                    const std::string& key_arg) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected("The Orchestrator's folder is missing.");
  auto category = usable_entry_text(category_arg);
  auto key = usable_entry_text(key_arg);
  if (!category || !key) return std::unexpected("Unknown entry.");
  const std::string name = *category + "/" + *key;
  auto reply = service_post_kind("knowledge.removed", Json{{"id", name}, {"project_root", folder}});
  // A failed call may still have removed the entry. The cache is dropped so the next read shows
  // which, and the removal is not sent again by the command line.
  if (reply.kind == ServiceReply::Kind::Failed) {
    clear_memory_cache();
    return std::unexpected("Ondrel did not confirm it (" + reply.message + "); the list shows whether it is gone.");
  }
  if (reply.kind == ServiceReply::Kind::Answered) {
    // Cleared before the body is looked at, so each way out below leaves no old list behind.
    clear_memory_cache();
    // Text that is not JSON becomes null, which cannot pass as a "knowledge.removed" body. An
    // entry that was not there is a success with its own sentence, as the wanted state is reached.
    Json body = json::parse(reply.answer.text).value_or(Json());
    if (auto err = cli_error_from_answer(body)) return std::unexpected(err->message);
    if (body.is_object() && body.value("kind", Json()) == "knowledge.removed") {
      auto removed = body.find("removed");
      if (removed != body.end() && removed->is_boolean())
        return removed->get<bool>() ? "Removed " + name + "." : name + " was not there.";
    }
    return std::unexpected("Ondrel did not confirm it; the list shows whether it is gone.");
  }
  auto run = TRY(run_ondrel_shell_line_at_root("ondrel knowledge remove --category " + process::shell_quote(*category) +
                                                   " --key " + process::shell_quote(*key),
                                               folder));
  clear_memory_cache();
  // Each stream is trimmed, then the joined text again, so no stray newline is left when one of
  // them is empty. On success the whole text is returned, on failure its first line, cut to 240
  // characters.
  std::string said = std::string(
      text::trim(std::string(text::trim(run.stdout_bytes)) + "\n" + std::string(text::trim(run.stderr_bytes))));
  if (run.success) return said;
  std::string line = first_line_clipped(said, 240);
  return std::unexpected(line.empty() ? "ondrel knowledge remove failed" : line);
}

// Empties the single slot, whichever folder or host it holds.
void clear_memory_cache() {
  std::lock_guard lk(g_memory_mu);
  g_entry.reset();
}

}  // namespace ondrel::knowledge
