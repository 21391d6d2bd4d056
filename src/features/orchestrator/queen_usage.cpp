/*
 * Folds a session's transcript, one JSON object per line, into running usage figures. The state is
 * cached per path with the offset of the last whole line, so a repeated read handles only what was
 * appended. The rules in apply_line build on what earlier lines left behind, so lines must arrive
 * in file order and once each.
 */
#include "features/orchestrator/queen_usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/orchestrator/transcript_marks.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel {

namespace {

constexpr size_t kBuffer = 8 * 1024;
// Bounds the memory of counted messages; an id that comes back after 32 newer ones would be
// counted again.
constexpr size_t kSeenIds = 32;
constexpr size_t kPendingHandoffs = 16;

struct UsageState {
  std::string since;
  std::string conv;
  // End of the last complete line read; the next read starts here.
  uint64_t offset = 0;
  std::string last_message_id;
  std::deque<std::string> seen_message_ids;
  std::vector<std::string> pending_handoff_calls;
  // True from the person's message until the next reply that asks something. While it is true,
  // wakes do not count against the open question.
  bool person_wrote = false;
  QueenUsage usage;
};

struct UsageCache {
  std::mutex mu;
  std::unordered_map<std::string, UsageState> states;
};

UsageCache& cache() {
  static UsageCache* c = new UsageCache;
  return *c;
}

// The pointer leads into obj, so it is valid only while obj lives unchanged. Items of any shape
// may be probed: a value that is not an object has no members.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_true(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::string usage_string_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Missing, negative, fractional and non-numeric counts become 0, so an odd value cannot wrap an
// unsigned total.
uint64_t count_of(const Json* usage, const char* key) {
  if (!usage) return 0;
  const Json* v = member(*usage, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

// A user line's text for the person's and the wake rules: a string content,
// or the first item text of an array.
std::string user_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  return first_text(*content).value_or("");
}

std::string first_text_item(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  for (const auto& item : *content)
    if (usage_string_of(item, "type") == "text" && member(item, "text") && item["text"].is_string())
      return item["text"].get<std::string>();
  return {};
}

void apply_line(UsageState& st, const Json& line) {
  const std::string type = usage_string_of(line, "type");
  const std::string ts = usage_string_of(line, "timestamp");
  // Compared as text, which follows time order only if both strings share one fixed-width format.
  // A line without a timestamp never counts for the day.
  const bool today = !ts.empty() && ts >= st.since;
  const bool side = is_true(line, "isSidechain");
  const bool meta = is_true(line, "isMeta");
  const Json* message = member(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  const Json* usage = message ? member(*message, "usage") : nullptr;
  QueenUsage& u = st.usage;

  if (type == "user") {
    // 1. The person wrote.
    bool rule_two = true;
    if (!side && !meta) {
      bool has_result = false;
      // Tool results also arrive as user lines; one such item is enough to rule the line out as
      // the person's.
      if (content && content->is_array())
        for (const auto& item : *content) has_result = has_result || usage_string_of(item, "type") == "tool_result";
      if (!has_result) {
        std::string text;
        if (content && content->is_string()) text = content->get<std::string>();
        else if (content && content->is_array()) text = first_text(*content).value_or("");
        if (written_by_person(text)) {
          st.person_wrote = true;
          rule_two = false;
        }
      }
    }
    // 2. A wake while a question is open.
    if (rule_two && u.asks_at && !st.person_wrote && !side && is_wake_while_asking(first_text_item(content)))
      ++u.wakes_since_ask;
  }

  const std::string id = message ? usage_string_of(*message, "id") : std::string();
  if (type == "assistant") {
    // 3. Totals, each message once.
    if (id.empty() ||
        std::find(st.seen_message_ids.begin(), st.seen_message_ids.end(), id) == st.seen_message_ids.end()) {
      // Lines that repeat a message id add nothing more: three lines with one id and 100 output
      // tokens each add 100, not 300. Side-chain replies are included here, unlike in rule 5, and
      // a line without an id always counts.
      u.tokens.input += count_of(usage, "input_tokens");
      u.tokens.cache_read += count_of(usage, "cache_read_input_tokens");
      u.tokens.cache_write += count_of(usage, "cache_creation_input_tokens");
      u.tokens.output += count_of(usage, "output_tokens");
      if (!id.empty()) {
        st.seen_message_ids.push_back(id);
        if (st.seen_message_ids.size() > kSeenIds) st.seen_message_ids.pop_front();
      }
    }
  }

  // 4. A saved hand-off.
  if (type == "user" && !side && !st.pending_handoff_calls.empty() && content && content->is_array()) {
    for (const auto& item : *content) {
      if (usage_string_of(item, "type") != "tool_result") continue;
      // Only a string id answers a call: a result without one answers none,
      // not a call whose id happens to be empty.
      const Json* answered = member(item, "tool_use_id");
      if (!answered || !answered->is_string()) continue;
      auto& pending = st.pending_handoff_calls;
      auto it = std::find(pending.begin(), pending.end(), answered->get<std::string>());
      if (it == pending.end()) continue;
      // Any answer settles the call, so the id goes before the outcome is looked at. An error or a
      // text that confirms nothing leaves handoff_saved_at alone.
      pending.erase(it);
      if (is_true(item, "is_error")) continue;
      const std::string text(text::trim(user_text(member(item, "content"))));
      if (is_save_confirmation(text)) u.handoff_saved_at = ts;
    }
  }

  // 5. A main-line reply.
  if (type == "assistant" && !side) {
    const uint64_t input = count_of(usage, "input_tokens");
    const uint64_t read = count_of(usage, "cache_read_input_tokens");
    const uint64_t write = count_of(usage, "cache_creation_input_tokens");
    const uint64_t output = count_of(usage, "output_tokens");
    // With input 10, read 900, write 50 and output 40, the context is 960; tokens_today grows by
    // 1000 and fresh_today, which leaves out cache reads, by 100.
    const uint64_t ctx = input + read + write;
    if (ctx != 0) u.context_tokens = ctx;
    // Compares only with the main-line reply just before. A message that began before since is not
    // counted when it continues after it, because its id is already stored.
    if (today && !(!id.empty() && id == st.last_message_id)) {
      u.tokens_today += ctx + output;
      u.fresh_today += input + write + output;
    }
    st.last_message_id = id;
    if (content && content->is_array()) {
      bool mark = false;
      const Json* last_text = nullptr;
      for (const auto& item : *content) {
        const bool is_mark = is_handoff_mark(item, st.conv);
        mark = mark || is_mark;
        if (is_mark && usage_string_of(item, "type") == "tool_use" && member(item, "id") && item["id"].is_string())
          st.pending_handoff_calls.push_back(item["id"].get<std::string>());
        if (usage_string_of(item, "type") == "text" && member(item, "text") && item["text"].is_string())
          last_text = &item;
      }
      // The oldest calls go first: 18 pending become 16 by erasing the first two.
      if (st.pending_handoff_calls.size() > kPendingHandoffs)
        st.pending_handoff_calls.erase(st.pending_handoff_calls.begin(),
                                       st.pending_handoff_calls.end() - kPendingHandoffs);
      if (mark) u.handoff_at = ts;
      if (last_text) {
        if (asks_the_person((*last_text)["text"].get<std::string>())) {
          // Asking again with no word from the person keeps the count: a question, two wakes and
          // another question leave it at 2. Once the person has written, the count starts from 0.
          if (!u.asks_at || st.person_wrote) u.wakes_since_ask = 0;
          u.asks_at = ts;
          st.person_wrote = false;
        } else if (st.person_wrote) {
          // A reply that asks nothing closes the question only after the person has written; a
          // reply to a mere wake leaves it open.
          u.asks_at.reset();
          u.wakes_since_ask = 0;
        }
      }
    }
  }

  // 6. A compaction.
  if (type == "system" && usage_string_of(line, "subtype") == "compact_boundary") {
    // Stays 0 until a later main-line reply with usage shows the new size.
    u.context_tokens = 0;
    u.compacted_at = ts;
  }

  // 7. The day's wakes.
  if (type == "user" && today && !side) {
    switch (update_kind(user_text(content))) {
      // A tick raises both counts, so the difference between them is the number of other updates.
      case UpdateKind::tick: ++u.wakes_today, ++u.tick_wakes_today; break;
      case UpdateKind::update: ++u.wakes_today; break;
      case UpdateKind::none: break;
    }
  }
}

}  // namespace

Json usage_tokens_json(const UsageTokens& t) { return write_record(t); }

Json queen_usage_json(const QueenUsage& u) { return write_record(u); }

std::optional<QueenUsage> read_transcript_usage(const std::string& path, const std::string& since,
                                                const std::optional<std::string>& conv_arg) {
  const std::string conv = conv_arg ? std::string(text::trim(*conv_arg)) : std::string();
  struct stat meta{};
  if (::stat(path.c_str(), &meta) != 0) return std::nullopt;
  const uint64_t length = static_cast<uint64_t>(meta.st_size);
  UsageCache& c = cache();
  // Held to the end: st refers into the shared map, and two readers of one path could otherwise
  // apply the same lines twice.
  std::lock_guard lk(c.mu);
  UsageState& st = c.states[path];
  // The day's counts depend on since and the hand-off marks on conv, so a change of either means
  // reading from the start. A file shorter than the offset was cut or replaced.
  if (st.since != since || st.conv != conv || length < st.offset) {
    st = UsageState{};
    st.since = since;
    st.conv = conv;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::lseek(fd.get(), static_cast<off_t>(st.offset), SEEK_SET) < 0) return std::nullopt;
  char buf[kBuffer];
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      line.append(piece);
      if (nl == std::string_view::npos) continue;
      // Moves by whole lines only. From offset 100, a 40-byte line followed by 10 bytes without a
      // newline gives 140, and the 10 are read again next time. A line that does not parse is
      // passed over for good.
      st.offset += line.size();
      Json parsed = Json::parse(line, nullptr, false);
      line.clear();
      if (!parsed.is_discarded()) apply_line(st, parsed);
    }
  }
  return st.usage;
}

// Reuses the cached since and conv, because other values would make the read drop that state and
// start over. The totals returned depend on neither.
std::optional<UsageTokens> queen_usage_for_session(const std::string& path) {
  std::string since, conv;
  {
    // This lock must end before read_transcript_usage takes the same mutex, which is not
    // recursive.
    UsageCache& c = cache();
    std::lock_guard lk(c.mu);
    if (auto it = c.states.find(path); it != c.states.end()) {
      since = it->second.since;
      conv = it->second.conv;
    }
  }
  auto usage = read_transcript_usage(path, since, conv);
  if (!usage) return std::nullopt;
  return usage->tokens;
}

std::optional<QueenUsage> queen_usage_of(HostFileService& host_files, const std::string& cwd, const std::string& id,
                                         const std::optional<std::string>& host, const std::string& since,
                                         const std::optional<std::string>& conv) {
  std::optional<std::string> path;
  const std::string h = host.value_or("");
  if (!h.empty() && h != "local") {
    // The path of the local copy becomes the cache key. A failed fetch and an absent file both
    // give an empty result.
    auto copy = session_data::remote_read_file(host_files, h, cwd, id);
    if (!copy || !*copy) return std::nullopt;
    path = **copy;
  } else {
    path = local_transcript_path(cwd, id);
  }
  if (!path) return std::nullopt;
  return read_transcript_usage(*path, since, conv);
}

Json queen_usage_command(HostFileService& host_files, const std::string& cwd, const std::string& id,
                         const std::optional<std::string>& host, const std::string& since,
                         const std::optional<std::string>& conv) {
  return write_record(queen_usage_of(host_files, cwd, id, host, since, conv));
}

}  // namespace ondrel
