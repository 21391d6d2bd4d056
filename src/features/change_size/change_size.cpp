#include "features/change_size/change_size.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::change_size {

namespace {

// Sums of forge-supplied counts saturate: a wrap would let a request over the
// cap pass as a small one.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

constexpr std::string_view kLockFiles[] = {"go.sum",           "uv.lock",           "bun.lock",
                                           "bun.lockb",        "yarn.lock",         "Cargo.lock",
                                           "flake.lock",       "poetry.lock",       "Pipfile.lock",
                                           "Gemfile.lock",     "composer.lock",     "pnpm-lock.yaml",
                                           "Package.resolved", "package-lock.json", "npm-shrinkwrap.json"};

// .gitattributes larger than this are read only up to it.
constexpr size_t kAttributesCap = 256 * 1024;
constexpr size_t kDiffCacheMax = 512;

// The text up to the cap, ending at the last whole line within it: a line the
// cap splits would read as another pattern or other attributes.
std::string_view capped_lines(std::string_view text) {
  if (text.size() <= kAttributesCap) return text;
  auto nl = text.rfind('\n', kAttributesCap);
  return nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string directory_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

// ---- patterns, matched by simulating the pattern's automaton over the text

enum class Tok : uint8_t { Lit, Any, Star, Gap, Rest };
struct Token {
  Tok kind;
  char c = 0;
};

// Stars are read two at a time from the left: "**" is a gap (or, at the end,
// the rest of the text) and a star left over is a plain "*", so "***x" is "**"
// followed by "*x".
std::vector<Token> compile(std::string_view p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 2;
      if (i == p.size()) {
        out.push_back({Tok::Rest});
      } else {
        out.push_back({Tok::Gap});
        if (p[i] == '/') ++i;  // "**/": the gap ends at a "/" of the text
      }
    } else if (p[i] == '*') {
      out.push_back({Tok::Star});
      ++i;
    } else {
      out.push_back(p[i] == '?' ? Token{Tok::Any} : Token{Tok::Lit, p[i]});
      ++i;
    }
  }
  return out;
}

// States: 2 per token (at its start; for a gap also "inside a segment").
bool run_automaton(const std::vector<Token>& toks, std::string_view text) {
  const size_t n = toks.size();
  std::vector<uint8_t> cur(2 * (n + 1), 0), next(2 * (n + 1), 0);
  std::vector<size_t> active, upcoming;
  auto add = [&](std::vector<uint8_t>& set, std::vector<size_t>& list, size_t state) {
    // Epsilon moves: stars, gaps and the rest may match nothing.
    while (true) {
      if (set[state]) return;
      set[state] = 1;
      list.push_back(state);
      size_t i = state / 2;
      if (state % 2 == 1 || i >= n) return;
      if (toks[i].kind != Tok::Star && toks[i].kind != Tok::Gap && toks[i].kind != Tok::Rest) return;
      state = 2 * (i + 1);
    }
  };
  add(cur, active, 0);
  for (char ch : text) {
    for (size_t s : active) {
      size_t i = s / 2;
      if (i >= n) continue;
      const Token& t = toks[i];
      switch (t.kind) {
        case Tok::Lit:
          if (t.c == ch) add(next, upcoming, 2 * (i + 1));
          break;
        case Tok::Any:
          if (ch != '/') add(next, upcoming, 2 * (i + 1));
          break;
        case Tok::Star:
          if (ch != '/') add(next, upcoming, 2 * i);
          break;
        case Tok::Rest: add(next, upcoming, 2 * i); break;
        case Tok::Gap: add(next, upcoming, ch == '/' ? 2 * i : 2 * i + 1); break;
      }
    }
    for (size_t s : active) cur[s] = 0;
    active.clear();
    std::swap(cur, next);
    std::swap(active, upcoming);
    if (active.empty()) return false;
  }
  return cur[2 * n] != 0;
}

// ---- the diff cache

std::mutex g_cache_mu;
std::unordered_map<std::string, std::vector<ChangedFile>>& diff_cache() {
  static std::unordered_map<std::string, std::vector<ChangedFile>> cache;
  return cache;
}

std::optional<Json> json_in_output(std::string_view out) {
  auto at = out.find_first_of("[{");
  if (at == std::string_view::npos) return std::nullopt;
  auto v = json::parse(out.substr(at));
  if (!v) return std::nullopt;
  return std::move(*v);
}

uint64_t count_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

std::optional<ChangedFile> gitlab_file(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  std::string path;
  if (auto it = e.find("new_path"); it != e.end() && it->is_string()) path = it->get<std::string>();
  else if (auto jt = e.find("old_path"); jt != e.end() && jt->is_string()) path = jt->get<std::string>();
  if (path.empty()) return std::nullopt;
  ChangedFile f;
  f.path = std::move(path);
  std::string diff;
  if (auto it = e.find("diff"); it != e.end() && it->is_string()) diff = it->get<std::string>();
  std::tie(f.added, f.deleted) = count_diff_lines(diff);
  if (auto it = e.find("generated_file"); it != e.end() && it->is_boolean()) f.generated = it->get<bool>();
  auto is_true = [&](const char* k) { return e.value(k, Json()) == Json(true); };
  f.unmeasured = (is_true("too_large") || is_true("collapsed")) && text::trim(diff).empty();
  return f;
}

std::optional<std::vector<ChangedFile>> fetch_pages(const ForgeContext& forge, uint64_t number,
                                                    const ForgeRunner& run) {
  const bool lab = forge.kind == Forge::GitLab;
  const int pages = lab ? 10 : 6;
  const size_t full = lab ? 100 : 50;
  std::string project = forge.project;
  if (lab) {
    std::string enc;
    for (char c : project) enc += c == '/' ? std::string("%2F") : std::string(1, c);
    project = enc;
  }
  std::vector<ChangedFile> files;
  for (int page = 1; page <= pages; ++page) {
    std::vector<std::string> args;
    if (lab)
      args = {"glab", "api", "--hostname", forge.host,
              "projects/" + project + "/merge_requests/" + std::to_string(number) +
                  "/diffs?per_page=100&page=" + std::to_string(page)};
    else
      args = {"tea", "api", "-i",
              "repos/" + project + "/pulls/" + std::to_string(number) + "/files?limit=50&page=" + std::to_string(page)};
    auto r = run(args);
    if (!r || r->status != 0) return std::nullopt;
    auto v = json_in_output(r->out);
    if (!v || !v->is_array()) return std::nullopt;
    for (const auto& e : *v) {
      if (lab) {
        if (auto f = gitlab_file(e)) files.push_back(std::move(*f));
      } else if (e.is_object() && e.contains("filename") && e["filename"].is_string()) {
        files.push_back(
            {e["filename"].get<std::string>(), count_or_zero(e, "additions"), count_or_zero(e, "deletions")});
      }
    }
    if (v->size() < full) break;
  }
  return files;
}

}  // namespace

std::pair<uint64_t, uint64_t> count_diff_lines(std::string_view diff) {
  uint64_t added = 0, deleted = 0;
  bool in_hunks = false;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (line.starts_with("@@")) in_hunks = true;
    else if (in_hunks && line.starts_with('+')) ++added;
    else if (in_hunks && line.starts_with('-')) ++deleted;
    start = end + 1;
  }
  return {added, deleted};
}

std::vector<std::string> generated_patterns(std::string_view text) {
  text = capped_lines(text);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() &&
             (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
        ++i;
      size_t w = i;
      while (i < line.size() &&
             !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
        ++i;
      if (i > w) words.push_back(line.substr(w, i - w));
    }
    if (words.size() < 2) continue;
    bool generated = false;
    for (size_t k = 1; k < words.size(); ++k) {
      auto a = words[k];
      generated = generated || a == "-diff" || a == "binary" || a == "linguist-generated" ||
                  a == "linguist-generated=true" || a == "gitlab-generated" || a == "gitlab-generated=true" ||
                  a.starts_with("merge=ondrel-");
    }
    if (generated && std::find(out.begin(), out.end(), words[0]) == out.end()) out.emplace_back(words[0]);
  }
  return out;
}

bool pattern_matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  std::string_view subject = pattern.find('/') == std::string_view::npos ? file_name(path) : path;
  return run_automaton(compile(pattern), subject);
}

std::string split_advice(const std::vector<std::pair<std::string, uint64_t>>& counted) {
  struct Group {
    std::string dir;
    uint64_t lines = 0, files = 0;
  };
  std::map<std::string, Group> by_dir;
  for (const auto& [path, lines] : counted) {
    auto& g = by_dir[directory_of(path)];
    g.dir = directory_of(path);
    g.lines = add_sat(g.lines, lines);
    ++g.files;
  }
  std::vector<Group> groups;
  for (auto& [_, g] : by_dir) groups.push_back(std::move(g));
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.lines != b.lines ? a.lines > b.lines : a.dir < b.dir;
  });
  std::vector<const Group*> large;
  struct Part {
    uint64_t lines = 0;
    std::vector<const Group*> groups;
  };
  std::vector<Part> parts;
  for (const auto& g : groups) {
    if (g.lines > kCap) {
      large.push_back(&g);
      continue;
    }
    auto fit = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.lines + g.lines <= kCap; });
    if (fit == parts.end()) fit = parts.insert(parts.end(), Part{});
    fit->lines += g.lines;
    fit->groups.push_back(&g);
  }
  std::string out = "Split it into " + std::to_string(large.size() + parts.size()) + " MRs of at most " +
                    std::to_string(kCap) + " changed lines, each reviewable on its own (tests with their code)";
  size_t k = 0;
  for (const auto* g : large)
    out += "; " + std::to_string(++k) + ") " + g->dir + " (" + std::to_string(g->lines) + " lines, " +
           std::to_string(g->files) + " files: over the cap on its own, split it by concern)";
  for (const auto& p : parts) {
    out += "; " + std::to_string(++k) + ") ";
    for (size_t i = 0; i < p.groups.size(); ++i)
      out += (i ? ", " : "") + p.groups[i]->dir + " (" + std::to_string(p.groups[i]->lines) + ")";
  }
  out += ". A justified large change (a mechanical rename, moved files, vendored code) stays one MR: label it " +
         std::string(kOverrideLabel) + " and say why in its description; its merge is recorded as an override.";
  return out;
}

Size measure_files(const std::vector<ChangedFile>& files, const std::vector<std::string>& patterns,
                   const std::vector<std::string>& labels) {
  Size s;
  std::vector<std::pair<std::string, uint64_t>> counted;
  for (const auto& f : files) {
    const auto name = file_name(f.path);
    bool excluded = f.generated ||
                    std::find(std::begin(kLockFiles), std::end(kLockFiles), name) != std::end(kLockFiles);
    for (size_t i = 0; !excluded && i < patterns.size(); ++i) excluded = pattern_matches(patterns[i], f.path);
    if (excluded) {
      s.excluded_lines = add_sat(s.excluded_lines, add_sat(f.added, f.deleted));
      s.excluded.push_back(f.path);
      continue;
    }
    ++s.files;
    uint64_t lines = kCap;
    if (f.unmeasured) {
      s.unmeasured.push_back(f.path);
    } else {
      s.added = add_sat(s.added, f.added);
      s.deleted = add_sat(s.deleted, f.deleted);
      lines = add_sat(f.added, f.deleted);
    }
    s.lines = add_sat(s.lines, lines);
    counted.emplace_back(f.path, lines);
  }
  s.over = s.lines > kCap;
  if (s.over) {
    s.override_label = std::find(labels.begin(), labels.end(), kOverrideLabel) != labels.end();
    s.split = split_advice(counted);
  }
  return s;
}

Json to_json(const Size& s) { return write_record(s); }

void measure_change_size(const std::optional<std::string>& host, const std::string& folder, const ForgeContext& forge,
                         std::vector<Request>& requests, const ForgeRunner& run,
                         const AttributesReader& read_attributes) {
  std::map<std::string, std::vector<std::string>> patterns_of;
  for (auto& r : requests) {
    if (r.draft || r.sha.empty()) continue;
    std::string key = (host ? *host : std::string("local")) + '\0' + folder + '\0' + std::to_string(r.number) + '\0' +
                      r.sha;
    std::optional<std::vector<ChangedFile>> files;
    {
      std::lock_guard lk(g_cache_mu);
      if (auto it = diff_cache().find(key); it != diff_cache().end()) files = it->second;
    }
    if (!files) {
      if (forge.kind == Forge::GitHub) files = std::exchange(r.github_files, std::nullopt);
      else files = fetch_pages(forge, r.number, run);
      if (!files) {
        r.size.reset();
        r.size_unknown = std::string(kNoDiff);
        continue;
      }
    }
    {
      // A hit is written again like a miss, so a full cache is emptied on
      // either and keeps just the list of the request measured now.
      std::lock_guard lk(g_cache_mu);
      if (diff_cache().size() >= kDiffCacheMax) diff_cache().clear();
      diff_cache()[key] = *files;
    }
    auto pat = patterns_of.find(r.target);
    if (pat == patterns_of.end()) {
      auto text = read_attributes ? read_attributes(r.target) : std::nullopt;
      pat = patterns_of.emplace(r.target, text ? generated_patterns(*text) : std::vector<std::string>{}).first;
    }
    r.size = measure_files(*files, pat->second, r.labels);
    r.size_unknown.reset();
  }
}

AttributesReader git_attributes_reader(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder) {
  return [&host_files, host, folder](const std::string& target) -> std::optional<std::string> {
    std::vector<std::string> candidates;
    if (!target.empty() && target.front() != '-') candidates.push_back("origin/" + target + ":.gitattributes");
    candidates.push_back("HEAD:.gitattributes");
    for (const auto& c : candidates) {
      auto r = host_git(host_files, host, folder, {"show", c});
      if (r && r->code == 0) {
        return text::utf8_lossy(capped_lines(r->out));
      }
    }
    return std::nullopt;
  };
}

std::optional<std::string> size_gate(const std::optional<Size>& size) {
  if (!size || !size->over || size->override_label) return std::nullopt;
  return std::to_string(size->lines) + " changed lines, over the cap of " + std::to_string(kCap) +
         " (derived files and lockfiles not counted): split it, or label it " + std::string(kOverrideLabel) +
         " with a reason";
}

void clear_diff_cache_for_tests() {
  std::lock_guard lk(g_cache_mu);
  diff_cache().clear();
}

}  // namespace ondrel::change_size
