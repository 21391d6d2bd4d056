/*
 * Turns the tail of a JSON-lines transcript into display items, changed files and turn state, and
 * keeps finished views in a process-wide cache. A cached read stats the file and looks for a view
 * built from the same length and modification time; failing that, it parses again with a window
 * that grows until enough items turn up. A parse feeds its lines in file order to one Parse
 * object, because results, links and thinking notes attach to what earlier lines created. The
 * cache, the remembered windows and the listed paths each have their own mutex, and no function
 * here holds two at once.
 */
#include "features/session_data/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "features/session_data/text_shaping.hpp"

namespace ondrel::session_data {

namespace {

constexpr size_t kHugeLine = 524288;
// A result looks for its call in this many of the newest items at most, so the search does not
// grow with the transcript.
constexpr size_t kResultSlotReach = 8;
// A window is wide enough once it yields this many items, or `limit` items if that is smaller:
// with a limit of 400 the reader stops widening at 120.
constexpr size_t kWantedItems = 120;

// Only a JSON boolean counts; the string "true" or the number 1 reads as false.
bool is_true(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A missing key or a non-object gives a reference to one shared null, so lookups can be nested
// without checks in between. Otherwise the reference points into `obj`, which must outlive it.
const Json& member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Negative, fractional and missing counts read as 0, so a negative number is never cast to a huge
// unsigned one.
uint64_t token_count(const Json& usage, std::string_view key) {
  const Json& v = member(usage, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

// The text of a tool_result block: its content string, or the texts of its
// content blocks joined with line feeds.
std::string result_block_text(const Json& block) {
  const Json& content = member(block, "content");
  if (content.is_string()) return content.get<std::string>();
  return joined_texts(content);
}

// The link runs from the prefix to the first quote, closing parenthesis, backtick or Unicode
// space, or to the end of the text. Dots and commas left at its end are then dropped: with "abc.,
// next" after the prefix, the scan stops at the space and the link ends in "abc".
std::optional<std::string> published_link(std::string_view text) {
  size_t at = text.find(kArtifactLinkPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end < text.size()) {
    char c = text[end];
    if (c == '"' || c == ')' || c == '`') break;
    // Steps by whole characters, so a space that takes several bytes is recognised and no
    // character is split.
    size_t next = end;
    if (text::is_unicode_space(text::next_code_point(text, next))) break;
    end = next;
  }
  std::string_view link = text.substr(at, end - at);
  while (!link.empty() && (link.back() == '.' || link.back() == ',')) link.remove_suffix(1);
  return std::string(link);
}

// Guards g_listed. Parses only add to that set, so a path stays listed after its view has left the
// cache.
std::mutex g_listed_mu;
std::unique_ptr<std::unordered_set<std::string>> g_listed;

// One parse's state.
struct Parse {
  // Held by reference: the caller's string must outlive the parse.
  const std::string& project;
  bool include_sidechains;
  std::vector<TranscriptItem> items;
  // Grows only at the end while lines are read, which keeps the positions stored in `published`
  // valid until the final sort.
  std::vector<ArtifactEntry> artifacts;
  std::unordered_set<std::string> seen;
  std::map<std::string, size_t> published;  // tool_use id -> artifact position
  // Notes and results are only cut while reading; the items shown are
  // finished at the end. Marks: (item, slot, result?) of the texts cut short.
  CutText thought;
  std::set<std::tuple<size_t, size_t, bool>> cut_marks;
  // The id and questions of the latest ask. A result with that id clears it, so whatever is left
  // after the last line is still waiting for an answer.
  std::optional<std::pair<std::string, Json>> question;
  // Taken from the latest assistant line with a nonzero usage; it is not a running total.
  uint64_t context = 0;
  std::optional<std::string> model;
  bool turn_open = false;
  MediaCollector media;

  size_t last_index() const { return items.empty() ? 0 : items.size() - 1; }

  void line(std::string_view text) {
    // The raw text is searched before any JSON parsing, so an oversized result line costs one
    // scan. Its slot in the work item stays empty.
    if (text.size() > kHugeLine && text.find("\"tool_result\"") != std::string_view::npos) return;
    // With exceptions turned off, malformed text, such as a last line still being written, gives a
    // discarded value and the line is skipped.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    // A repeated uuid drops the line, so its items and change counts are not added twice. Lines
    // without a uuid pass. The uuid is recorded before the filters below, so filtered lines count
    // as seen too.
    if (auto uuid = text_member(j, "uuid"))
      if (!seen.insert(*uuid).second) return;
    const std::string* type = text_member(j, "type");
    // Peer messages branch off before the isMeta filter, so one marked as meta is still shown.
    // That path also skips the sidechain test below, which is why peer() repeats it.
    if (type && *type == "user") {
      const Json& origin = member(j, "origin");
      if (auto kind = text_member(origin, "kind"); kind && *kind == "peer") return peer(j, origin);
    }
    if (!include_sidechains && is_true(j, "isSidechain")) return;
    if (is_true(j, "isMeta")) return;
    const std::string* stamp = text_member(j, "timestamp");
    std::string ts = stamp ? *stamp : std::string();
    if (!type) return;
    if (*type == "user") user(j, ts);
    else if (*type == "assistant") assistant(j, ts);
  }

  void peer(const Json& j, const Json& origin) {
    if (!include_sidechains && is_true(j, "isSidechain")) return;
    const std::string* name = text_member(origin, "name");
    std::string body;
    // A body in the origin wins. Otherwise the message content must parse as a cross-session
    // message, or the line is dropped.
    if (auto b = text_member(origin, "body")) {
      body = *b;
    } else if (auto c = text_member(member(j, "message"), "content")) {
      auto m = parse_cross_session_message(*c);
      if (!m) return;
      body = m->body;
    } else {
      return;
    }
    std::string trimmed(text::trim(body));
    if (trimmed.empty()) return;
    TranscriptItem item{.kind = "incoming", .text = trimmed};
    if (auto stamp = text_member(j, "timestamp")) item.ts = *stamp;
    item.from = name ? *name : std::string("another session");
    items.push_back(std::move(item));
  }

  // One tool_result block makes the whole line a result line, and text blocks beside it are not
  // shown. Other lines become a cross-session message or the user's own text.
  void user(const Json& j, const std::string& ts) {
    const Json& content = member(member(j, "message"), "content");
    if (content.is_array()) {
      bool any_result = false;
      for (const auto& block : content) {
        auto btype = text_member(block, "type");
        if (!btype || *btype != "tool_result") continue;
        any_result = true;
        media.media_from_tool_result(block, last_index());
        auto id = text_member(block, "tool_use_id");
        if (!id) continue;
        fill_result(*id, block);
        // The entry is erased before the link is looked for, so each publishing call gets one
        // chance to set its url, and a later result with the same id changes nothing.
        if (auto p = published.find(*id); p != published.end()) {
          size_t pos = p->second;
          published.erase(p);
          if (auto link = published_link(result_block_text(block)); link && pos < artifacts.size())
            artifacts[pos].url = *link;
        }
      }
      if (any_result) {
        turn_open = true;
        if (question)
          for (const auto& block : content)
            if (auto id = text_member(block, "tool_use_id"); id && *id == question->first) {
              // Leaving the loop right after the reset is required: its condition reads
              // question->first, which no longer exists.
              question.reset();
              break;
            }
        return;
      }
    }
    std::string text;
    if (content.is_string()) {
      text = content.get<std::string>();
    } else if (content.is_array()) {
      text = joined_texts(content);
    } else {
      return;
    }
    if (auto m = parse_cross_session_message(text)) {
      items.push_back(TranscriptItem{.kind = "incoming", .text = m->body, .ts = ts, .from = m->from});
      turn_open = true;
      return;
    }
    // Text that starts with '<' is dropped further down. Pasted content starts that way too, so
    // once unwrapped it bypasses that test and only an empty body is dropped: a pasted "<div>" is
    // shown, a typed one is not.
    const bool pasted = text::trim_start(text).starts_with("<pasted_content");
    auto unwrapped = unwrap_pasted_content(text);
    std::string t(text::trim(unwrapped ? *unwrapped : text));
    if (pasted && unwrapped) {
      if (t.empty()) return;
    } else {
      // The interruption notice adds no item and closes the turn, while text that is kept opens
      // it.
      if (t.size() >= 20 && t.starts_with("[Request interrupted")) {
        turn_open = false;
        return;
      }
      if (t.empty() || t.front() == '<' || (t.size() >= 7 && t.starts_with("Caveat:"))) return;
    }
    items.push_back(TranscriptItem{.kind = "user", .text = t, .ts = ts});
    media.media_from_text(t, items.size() - 1);
    turn_open = true;
  }

  // Walks back from the newest item to the one that lists this id and writes to the same position
  // in its results. With 10 items, items 9 down to 2 are searched; a call further back gets no
  // result text. A second result for the same id replaces the first.
  void fill_result(const std::string& id, const Json& block) {
    size_t reach = std::min(items.size(), kResultSlotReach);
    for (size_t k = 0; k < reach; ++k) {
      auto& item = items[items.size() - 1 - k];
      auto it = std::find(item.ids.begin(), item.ids.end(), id);
      if (it == item.ids.end()) continue;
      size_t pos = static_cast<size_t>(it - item.ids.begin());
      if (pos >= item.results.size()) return;
      // Declared outside the branch because `text` is only a view: text built from blocks must
      // live until it has been cut.
      std::string joined;
      std::string_view text;
      if (auto s = text_member(block, "content")) text = *s;
      else text = joined = result_block_text(block);
      if (text::trim(text).empty() && is_true(block, "is_error")) text = "The tool reported an error.";
      CutText cut = cut_display_text(text);
      item.results[pos] = std::move(cut.text);
      const std::tuple<size_t, size_t, bool> mark{items.size() - 1 - k, pos, true};
      // The erase matters when a whole text replaces one that was cut; a stale mark would have
      // finish_texts treat it as cut.
      if (cut.cut) cut_marks.insert(mark);
      else cut_marks.erase(mark);
      return;
    }
  }

  void assistant(const Json& j, const std::string& ts) {
    const Json& message = member(j, "message");
    const Json& usage = member(message, "usage");
    // The three counts together make up the context: 10 input, 90000 cache-read and 500
    // cache-creation tokens give 90510. A sum of 0 keeps the previous figure.
    uint64_t sum = token_count(usage, "input_tokens") + token_count(usage, "cache_read_input_tokens") +
                   token_count(usage, "cache_creation_input_tokens");
    if (sum != 0) context = sum;
    if (auto m = text_member(message, "model")) model = *m;
    // An assistant line ends the turn with a closing stop reason; any other
    // (a tool call, none yet) means the agent is still at work.
    auto stop = text_member(message, "stop_reason");
    turn_open = !(stop &&
                  (*stop == "end_turn" || *stop == "max_tokens" || *stop == "stop_sequence" || *stop == "refusal"));
    const Json& content = member(message, "content");
    if (!content.is_array()) return;
    for (const auto& block : content) {
      auto btype = text_member(block, "type");
      if (!btype) continue;
      if (*btype == "text") {
        auto t = text_member(block, "text");
        std::string trimmed = t ? std::string(text::trim(*t)) : std::string();
        if (trimmed.empty()) continue;
        items.push_back(TranscriptItem{.kind = "assistant", .text = trimmed, .ts = ts});
        // Shown text discards the pending thought. A thought becomes a note only if a tool call
        // follows it with no text in between, though the call may come on a later line.
        thought = {};
      } else if (*btype == "thinking") {
        auto t = text_member(block, "thinking");
        if (t && !text::trim(*t).empty()) thought = cut_display_text(*t);
      } else if (*btype == "tool_use") {
        tool_use(block, ts);
      }
    }
  }

  void tool_use(const Json& block, const std::string& ts) {
    const std::string* name_p = text_member(block, "name");
    const std::string name = name_p ? *name_p : std::string("tool");
    const std::string* id = text_member(block, "id");
    const Json& input = member(block, "input");
    // An agent call gets an item of its own with no id list, so fill_result never finds a slot for
    // its result. It also ends the current run of work: the next tool call starts a new work item.
    // Fields missing from the input keep the defaults of AgentCall.
    if (name == "Task" || name == "Agent") {
      AgentCall call;
      if (id) call.tool_use_id = *id;
      if (auto d = text_member(input, "description")) call.description = *d;
      if (auto k = text_member(input, "subagent_type")) call.kind = *k;
      if (auto m = text_member(input, "model")) call.model = *m;
      call.background = is_true(input, "run_in_background");
      items.push_back(TranscriptItem{.kind = "agent", .text = call.description, .ts = ts, .agent = call});
      return;
    }
    // The contains test is needed because operator[] on a const object is undefined for a missing
    // key. The call then goes on to be listed as a tool like others.
    if (name == "AskUserQuestion" && id && input.is_object() && input.contains("questions"))
      question = std::make_pair(*id, input["questions"]);
    std::string summary = tool_input_summary(input);
    std::vector<std::string> paths;
    for (const auto& p : tool_input_paths(input)) paths.push_back(absolute_tool_path(project, p));
    auto action = tool_change_action(name);
    if (action) record_change(id, *action, ts, paths);
    // Calls in a row share one work item, even across assistant lines; any other item in between
    // starts a new one.
    if (items.empty() || items.back().kind != "work") {
      items.push_back(TranscriptItem{.kind = "work", .text = ts, .ts = ts});
    }
    auto& work = items.back();
    work.tools.emplace_back(name, summary);
    // A call without an id still takes a slot. tools, ids, notes and results must grow together,
    // since one position stands for the same call in all four.
    work.ids.push_back(id ? *id : std::string());
    work.notes.push_back(thought.text);
    if (thought.cut) cut_marks.insert({items.size() - 1, work.notes.size() - 1, false});
    work.results.emplace_back();
    // In a work item `ts` keeps the time of the first call, while `text` moves on to the time of
    // the latest.
    work.text = ts;
    media.media_from_tool_use(id ? std::optional<std::string_view>(*id) : std::nullopt, action, name, paths,
                              items.size() - 1);
    // The first call takes the thought, so further calls in the same run get an empty note unless
    // new thinking comes first.
    thought = {};
  }

  // A call that names a change counts as soon as it is read, whatever its
  // result says later.
  void record_change(const std::string* id, std::string_view action, const std::string& ts,
                     const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      auto found = std::find_if(artifacts.begin(), artifacts.end(), [&](const auto& a) { return a.path == path; });
      size_t pos;
      if (found != artifacts.end()) {
        found->count += 1;
        found->ts = ts;
        // A plain edit does not overwrite an earlier action: "published" followed by "edited"
        // stays "published", with count 2 and the newer time.
        if (action != "edited") found->action = std::string(action);
        pos = static_cast<size_t>(found - artifacts.begin());
      } else {
        artifacts.push_back(ArtifactEntry{path, std::nullopt, std::string(action), 1, ts, ts});
        pos = artifacts.size() - 1;
      }
      if (action == "published" && id) published[*id] = pos;
    }
  }

  // Finishes the notes and results of the items from `first` on.
  void finish_texts(size_t first) {
    // Items before `first` are about to be erased, so no work is spent on them. Empty texts are
    // skipped and stay empty, as for a call whose result has not arrived.
    for (size_t i = first; i < items.size(); ++i) {
      auto finish = [&](std::vector<std::string>& texts, bool result) {
        for (size_t j = 0; j < texts.size(); ++j)
          if (!texts[j].empty())
            texts[j] = finish_display_text(CutText{std::move(texts[j]), cut_marks.contains({i, j, result})});
      };
      finish(items[i].notes, false);
      finish(items[i].results, true);
    }
  }
};

struct Meta {
  uint64_t length = 0;
  unsigned __int128 mtime_ns = 0;
};

std::optional<Meta> read_meta(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Meta m;
  m.length = static_cast<uint64_t>(st.st_size);
  // A time before the epoch stays 0, since a negative value would turn huge when cast. The seconds
  // are widened to 128 bits before the multiplication so that it cannot overflow.
  if (st.st_mtim.tv_sec >= 0)
    m.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return m;
}

using CacheKey = std::tuple<std::string, std::string, size_t, bool>;
struct CacheEntry {
  Meta meta;
  // Shared with callers, so clearing the cache does not invalidate a view that someone still
  // holds.
  SharedView view;
};
std::mutex g_cache_mu;
std::unique_ptr<std::map<CacheKey, CacheEntry>> g_cache;
std::mutex g_windows_mu;
// One window per path, whatever the limit or sidechain setting, while the view cache keeps those
// apart.
std::map<std::string, uint64_t> g_windows;

// Collects digits from the low end and returns them reversed: 405 is gathered as "504". Zero needs
// its own case, as the loop would yield no digit.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

}  // namespace

Json TranscriptItem::to_json() const { return write_record(*this); }

Json ArtifactEntry::to_json() const { return write_record(*this); }

Json TranscriptView::to_json() const { return write_record(*this); }

std::optional<TranscriptView> parse_transcript(const std::string& path, const std::string& project,
                                               const std::string& session_id, size_t limit, bool include_sidechains,
                                               uint64_t window) {
  auto tail = read_tail_text(path, window);
  if (!tail) return std::nullopt;
  const uint64_t length = tail->length;
  Parse p{.project = project, .include_sidechains = include_sidechains, .media = MediaCollector(session_id, project)};
  for_each_line(tail->bytes, tail->start > 0, [&](std::string_view line) { p.line(line); });

  TranscriptView v;
  // True when older content may be missing, either because the file is larger than the window or
  // because items above the limit are dropped.
  v.truncated = length > window || p.items.size() > limit;
  size_t removed = 0;
  if (p.items.size() > limit) removed = p.items.size() - limit;
  // Must run before the erase, because cut marks hold positions from before it. With 450 items and
  // a limit of 400, items 50 to 449 are finished and then become 0 to 399.
  p.finish_texts(removed);
  if (removed > 0) {
    p.items.erase(p.items.begin(), p.items.begin() + static_cast<std::ptrdiff_t>(removed));
  }
  // Media positions also date from before the erase, so the collector is told how many items went.
  v.media = p.media.take(removed);
  // Newest first, with times compared as text; equal times keep the order in which the files were
  // first changed.
  std::stable_sort(p.artifacts.begin(), p.artifacts.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  // Artifacts are not cut by the item limit, so paths from dropped items are listed as well.
  for (const auto& a : p.artifacts) list_artifact(a.path);
  v.items = std::move(p.items);
  v.artifacts = std::move(p.artifacts);
  v.context_tokens = p.context;
  v.model = std::move(p.model);
  v.pending_ask = p.question ? p.question->second : Json(nullptr);
  v.turn_open = p.turn_open;
  return v;
}

std::optional<FilePart> read_file_part(const std::string& path, const std::function<uint64_t(uint64_t)>& start_of) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  FilePart part;
  part.length = static_cast<uint64_t>(st.st_size);
  // Clamped to the length, so the subtraction below cannot wrap.
  part.start = std::min(start_of(part.length), part.length);
  part.bytes.resize(part.length - part.start);
  size_t got = 0;
  while (got < part.bytes.size()) {
    ssize_t n = ::pread(fd.get(), part.bytes.data() + got, part.bytes.size() - got,
                        static_cast<off_t>(part.start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file shrank after fstat. The bytes read so far are kept, and the resize below drops the
    // unfilled rest; `length` still holds the size measured at the start.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  part.bytes.resize(got);
  return part;
}

namespace {

// text::is_valid_utf8, stepping over ASCII bytes without decoding them.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const text::Utf8Step d = text::decode_utf8(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::optional<FilePart> read_tail_text(const std::string& path, uint64_t window) {
  // The comparison guards an unsigned subtraction: a 5-byte file with a window of 8 must start at
  // 0, not wrap.
  auto part = read_file_part(path, [window](uint64_t length) { return length > window ? length - window : 0; });
  // A window can begin in the middle of a character, so even a well-formed file may need replacing
  // here. After that the size of `bytes` may differ from length - start.
  if (part && !valid_utf8(part->bytes)) part->bytes = text::utf8_lossy(part->bytes);
  return part;
}

void for_each_line(std::string_view all, bool skip_first, const std::function<void(std::string_view)>& fn) {
  size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first && skip_first) {
      first = false;
      continue;
    }
    first = false;
    fn(line);
  }
}

std::string joined_texts(const Json& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  bool first = true;
  for (const auto& b : blocks)
    if (auto t = text_member(b, "text")) {
      // A flag rather than a test for an empty `out`, so that an empty first text still gets its
      // line feed. Blocks without text add no separator.
      if (!first) out += '\n';
      out += *t;
      first = false;
    }
  return out;
}

std::string transcript_stamp(uint64_t length, unsigned __int128 mtime_ns) {
  return std::to_string(length) + ":" + u128_text(mtime_ns);
}

SharedView read_transcript_entries(const std::string& path, const std::string& project, const std::string& session_id,
                                   size_t limit, bool include_sidechains) {
  // Taken before the parse and stored with the view. If the file grows while it is being read, the
  // next stat differs from this one and the view is rebuilt instead of being served stale.
  auto meta = read_meta(path);
  if (!meta) return nullptr;
  CacheKey key{path, project, limit, include_sidechains};
  {
    std::lock_guard lk(g_cache_mu);
    if (g_cache)
      if (auto it = g_cache->find(key);
          it != g_cache->end() && it->second.meta.length == meta->length && it->second.meta.mtime_ns == meta->mtime_ns)
        return it->second.view;
  }
  auto now = read_meta(path);
  if (!now) return nullptr;
  uint64_t window = kFirstWindow;
  {
    std::lock_guard lk(g_windows_mu);
    if (auto it = g_windows.find(path); it != g_windows.end()) window = it->second;
  }
  const size_t wanted = std::min(limit, kWantedItems);
  std::optional<TranscriptView> view;
  while (true) {
    view = parse_transcript(path, project, session_id, limit, include_sidechains, window);
    if (!view) return nullptr;
    // Once the window covers the file, widening it finds nothing more. The step is capped too: 32
    // MiB times 4 would be 128, so the last try uses 64.
    if (window >= kLargestWindow || view->items.size() >= wanted || window >= now->length) break;
    view.reset();
    window = std::min(window * 4, kLargestWindow);
  }
  {
    std::lock_guard lk(g_windows_mu);
    // The next read of this path starts at this size instead of repeating the smaller tries.
    g_windows[path] = window;
  }
  view->stamp = transcript_stamp(meta->length, meta->mtime_ns);
  auto shared = std::make_shared<const TranscriptView>(std::move(*view));
  {
    std::lock_guard lk(g_cache_mu);
    // At 12 entries a new key empties the whole cache; a key already present only replaces its own
    // entry. Threads that miss together may both parse, and the later store wins.
    if (!g_cache) g_cache = std::make_unique<std::map<CacheKey, CacheEntry>>();
    else if (g_cache->size() >= 12 && !g_cache->contains(key)) g_cache->clear();
    (*g_cache)[key] = CacheEntry{*meta, shared};
  }
  return shared;
}

// Compares the exact path text, so another spelling of the same file does not match.
bool is_listed_artifact(const std::string& path) {
  std::lock_guard lk(g_listed_mu);
  return g_listed && g_listed->contains(path);
}

void list_artifact(const std::string& path) {
  std::lock_guard lk(g_listed_mu);
  if (!g_listed) g_listed = std::make_unique<std::unordered_set<std::string>>();
  g_listed->insert(path);
}

std::optional<uint64_t> remembered_window(const std::string& path) {
  std::lock_guard lk(g_windows_mu);
  if (auto it = g_windows.find(path); it != g_windows.end()) return it->second;
  return std::nullopt;
}

size_t transcript_cache_size() {
  std::lock_guard lk(g_cache_mu);
  return g_cache ? g_cache->size() : 0;
}

void reset_transcript_caches_for_tests() {
  {
    std::lock_guard lk(g_cache_mu);
    g_cache.reset();
  }
  {
    std::lock_guard lk(g_windows_mu);
    g_windows.clear();
  }
  std::lock_guard lk(g_listed_mu);
  g_listed.reset();
}

}  // namespace ondrel::session_data
