/*
 * Takes one search from request to typed records. run_project_search checks the folder and the
 * query, builds the arguments, makes the tool call and lets the mode pick the reader; the JSON
 * hits that come back are turned into SearchHit records at the very end. In between, text hits get
 * a second tool call per file, run in batches of threads that each change just their own file
 * group. The state shared between searches is one atomic number, so announce_search has to come
 * before the search that carries the number. Errors travel as plain sentences, and TRY hands them
 * to the caller.
 */
#include "features/search/search.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/companion/client/runners.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::search {

namespace {

// Just the JSON value true turns a flag on: the number 1, the string "true" and a missing member
// all leave it off.
bool flag(const Json& opts, const char* key) {
  if (!opts.is_object()) return false;
  auto it = opts.find(key);
  return it != opts.end() && *it == Json(true);
}

// An unfit filter is dropped rather than refused, so the search then runs without one. The 199
// byte limit is measured after trimming.
std::optional<std::string> include_filter(const Json& opts) {
  if (!opts.is_object()) return std::nullopt;
  auto it = opts.find("include");
  if (it == opts.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty() || t.size() > 199 || text::has_control(t)) return std::nullopt;
  return std::string(t);
}

// Number 0 opts out of the check. The test is for inequality, so a numbered search that was not
// announced first also counts as replaced: with the latest at 0, a search numbered 5 ends at its
// first check.
bool superseded(uint64_t seq) { return seq != 0 && latest_search_seq().load() != seq; }

// The JSON library keeps signed and unsigned integers as separate kinds, so both are accepted. A
// negative number, a fraction or a string counts as no line.
std::optional<uint64_t> hit_line(const Json& hit) {
  auto it = hit.find("line");
  if (it == hit.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::atomic<uint64_t>& latest_search_seq() {
  static std::atomic<uint64_t> seq{0};
  return seq;
}

void announce_search(uint64_t seq) {
  auto& latest = latest_search_seq();
  uint64_t seen = latest.load();
  // A failed exchange writes the stored number into `seen`, and the loop tests again. If 9 arrives
  // while 7 is being announced, `seen` becomes 9 and the loop ends with 9 kept; a plain store
  // could lower it.
  while (seen < seq && !latest.compare_exchange_weak(seen, seq)) {
  }
}

// The steps build from the inside out. The query a.b as a whole word without case becomes a\.b,
// then \b(?:a\.b)\b, then (?i)\b(?:a\.b)\b.
std::string build_text_pattern(const std::string& query, bool regex, bool match_case, bool word) {
  std::string pattern;
  if (regex) {
    pattern = query;
  } else {
    for (char c : query) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) pattern.push_back('\\');
      pattern.push_back(c);
    }
  }
  // The group keeps an alternation together: without it, foo|bar would get its first \b on foo and
  // its last on bar alone.
  if (word) pattern = "\\b(?:" + pattern + ")\\b";
  if (!match_case) pattern = "(?i)" + pattern;
  return pattern;
}

// Options count in text mode alone; the other two modes ignore them. An unknown mode is refused
// here, before a tool is called.
std::expected<Json, std::string> search_tool_arguments(const std::string& mode, const std::string& query,
                                                       const Json& opts) {
  if (mode == "text") {
    Json arguments{{"pattern", build_text_pattern(query, flag(opts, "regex"), flag(opts, "case"), flag(opts, "word"))},
                   {"max_results", 400}};
    if (auto include = include_filter(opts)) arguments["include"] = *include;
    return arguments;
  }
  if (mode == "symbol") return Json{{"action", "symbol"}, {"name", query}};
  if (mode == "semantic") return Json{{"action", "semantic"}, {"query", query}, {"top_k", 20}};
  return std::unexpected(std::string("Unknown search mode."));
}

std::expected<ToolAnswer, std::string> call_search_tool(const std::string& tool, const Json& arguments,
                                                        const std::string& root) {
  auto service = call_service_tool(tool, arguments, root);
  using K = ServiceToolOutcome::Kind;
  if (service.kind == K::Answered) return ToolAnswer{tool_result_text(service.result), "service"};
  // A refusal or failure by the service is final and is not tried again on the command line. Other
  // outcomes without an answer fall through to the shell run below.
  if (service.kind == K::Refused || service.kind == K::Failed) {
    std::string_view t = service.sentence;
    // Drops everything up to and including "Error:", so "ctx Error: no index" is told as "no
    // index".
    if (size_t at = t.find("Error:"); at != std::string_view::npos) t = t.substr(at + 6);
    return std::unexpected(text::first_chars(text::trim(text::without_controls(text::trim(t))), 240));
  }
  auto run = TRY(run_ondrel_shell_line(tool_call_line(tool, arguments, root), root));
  if (run.success) return ToolAnswer{run.stdout_bytes, "cli"};
  return std::unexpected(
      first_line_or_no_answer(text::trim(run.stderr_bytes).empty() ? run.stdout_bytes : run.stderr_bytes));
}

std::vector<uint64_t> hit_line_numbers(const std::vector<Json>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits)
    if (auto n = hit_line(h)) out.push_back(*n);
  return out;
}

std::string line_context_mode(std::vector<uint64_t> lines) {
  std::sort(lines.begin(), lines.end());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t n : lines) {
    uint64_t start = n > 3 ? n - 2 : 1, end = n + 2;
    if (!ranges.empty() && start <= ranges.back().second + 1)
      ranges.back().second = std::max(ranges.back().second, end);
    else ranges.push_back({start, end});
  }
  std::string mode = "lines:";
  for (size_t i = 0; i < ranges.size(); ++i)
    mode += (i ? "," : "") + std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].second);
  return mode;
}

// Collects the numbered lines of the answer first, then looks up each hit's neighbours by number.
// A neighbour that was not returned is left out, so "before" and "after" may be empty or short; a
// hit without a usable line stays as it was.
void apply_line_context(std::vector<Json>& hits, std::string_view answer) {
  std::map<uint64_t, std::string> lines;
  size_t start = 0;
  while (start <= answer.size()) {
    size_t lf = answer.find('\n', start);
    std::string_view line = answer.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto numbered = parse_numbered_line(line)) {
      auto& [n, t] = *numbered;
      // At most one leading space goes, so deeper indentation keeps the rest of its width.
      lines[n] = t.starts_with(' ') ? t.substr(1) : t;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  for (auto& hit : hits) {
    auto n = hit_line(hit);
    if (!n) continue;
    Json before = Json::array(), after = Json::array();
    for (uint64_t k = *n > 3 ? *n - 2 : 1; k < *n; ++k)
      if (auto it = lines.find(k); it != lines.end()) before.push_back(Json::array({k, it->second}));
    for (uint64_t k = *n + 1; k <= *n + 2; ++k)
      if (auto it = lines.find(k); it != lines.end()) after.push_back(Json::array({k, it->second}));
    // The line as read replaces the text from the search answer, which stays when the read did not
    // return that line.
    if (auto it = lines.find(*n); it != lines.end()) hit["text"] = it->second;
    hit["before"] = std::move(before);
    hit["after"] = std::move(after);
  }
}

void add_line_context(const std::string& root, FileHits& group) {
  auto numbers = hit_line_numbers(group.hits);
  if (numbers.empty()) return;
  auto read = call_search_tool(
      "ctx_read", Json{{"path", group.path}, {"mode", line_context_mode(std::move(numbers))}, {"fresh", true}}, root);
  // Context is an extra: when the read fails, the hits stay without "before" and "after" and the
  // search goes on.
  if (!read) return;
  apply_line_context(group.hits, read->text);
}

namespace {

// The pointer leads into `o` and holds while `o` lives unchanged. A member that is JSON null still
// gives a pointer, unlike a missing one.
const Json* hit_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& o, const char* key) {
  const Json* v = hit_member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::expected<std::vector<std::pair<uint64_t, std::string>>, std::string> numbered_lines(const Json& v) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2) return std::unexpected(std::string("a hit's line is not [number, text]"));
    out.emplace_back(TRY(json::read_as<uint64_t>(pair[0])), TRY(json::read_as<std::string>(pair[1])));
  }
  return out;
}

}  // namespace

// Text, scope and kind of the wrong type count as missing, while a malformed snippet or context
// line fails the hit.
std::expected<SearchHit, std::string> search_hit_of(const Json& hit) {
  if (!hit.is_object()) return std::unexpected(std::string("a hit is not an object"));
  SearchHit out;
  out.line = TRY(json::read_as<uint64_t>(hit.value("line", Json())));
  out.text = text_at(hit, "text").value_or("");
  out.scope = text_at(hit, "scope");
  out.kind = text_at(hit, "kind");
  // Three states are kept apart: no member leaves the score unset, a member that is no number sets
  // it to null, and a number is stored.
  if (const Json* score = hit_member(hit, "score"))
    out.score.emplace(score->is_number() ? std::optional<double>(score->get<double>()) : std::nullopt);
  if (const Json* snippet = hit_member(hit, "snippet"))
    out.snippet = TRY(json::read_as<std::vector<std::string>>(*snippet));
  if (const Json* before = hit_member(hit, "before")) out.before = TRY(numbered_lines(*before));
  if (const Json* after = hit_member(hit, "after")) out.after = TRY(numbered_lines(*after));
  return out;
}

std::expected<SearchAnswer, std::string> run_project_search(const std::string& cwd, const std::string& mode,
                                                            const std::string& raw_query, const Json& opts,
                                                            uint64_t seq) {
  std::error_code ec;
  // The system reads a name only up to a NUL byte: one holding it names no
  // folder, rather than the shorter one before it.
  if (cwd.empty() || cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(cwd, ec))
    return std::unexpected(std::string("The project folder is missing."));
  const std::string query(text::trim(raw_query));
  if (query.empty() || query.size() > kMaxQueryBytes || text::has_control(query))
    return std::unexpected(std::string("Type what to search for (one line)."));
  // Settles the mode too: past this point it is one of the three known ones, so the last branch of
  // the reader choice below means semantic.
  auto arguments = TRY(search_tool_arguments(mode, query, opts));
  auto answer = TRY(call_search_tool("ctx_search", arguments, cwd));
  if (superseded(seq)) return std::unexpected(std::string("superseded"));
  SearchReading reading = mode == "text"     ? read_text_answer(answer.text, cwd)
                          : mode == "symbol" ? read_symbol_answer(answer.text)
                                             : read_semantic_answer(answer.text);
  if (mode == "text") {
    // Files past the first kContextFiles keep their hits but get no lines around them.
    const size_t count = std::min(reading.files.size(), kContextFiles);
    // With 14 files and batches of 6, the groups are 0-5, 6-11 and 12-13. Checking before each
    // batch bounds the work a replaced search still does.
    for (size_t at = 0; at < count; at += kContextBatch) {
      if (superseded(seq)) return std::unexpected(std::string("superseded"));
      // A thread that fails fails the search once its batch has ended,
      // rather than ending the application.
      std::mutex failed_mutex;
      std::optional<std::string> failed;
      {
        // Leaving this block joins the threads. That is why `failed` can be read below without the
        // lock, and why the mutex and `failed` are declared outside it.
        std::vector<std::jthread> batch;
        for (size_t i = at; i < std::min(count, at + kContextBatch); ++i)
          batch.emplace_back([&, &group = reading.files[i]] {
            std::optional<std::string> why;
            try {
              add_line_context(cwd, group);
            } catch (const std::exception& e) {
              why = e.what();
            } catch (...) {
              why = "the search failed";
            }
            std::lock_guard lock(failed_mutex);
            if (why && !failed) failed = std::move(why);
          });
      }
      if (failed) return std::unexpected(std::move(*failed));
    }
  }
  SearchAnswer out{{}, cwd, mode, answer.via, 0, {}, std::move(reading.notes)};
  for (const auto& f : reading.files) {
    SearchFile& file = out.files.emplace_back(SearchFile{f.path, {}});
    // One hit that does not convert fails the whole answer.
    for (const auto& h : f.hits) file.hits.push_back(TRY(search_hit_of(h)));
    out.total += f.hits.size();
  }
  return out;
}

}  // namespace ondrel::search
