/*
 * Lists a folder once and turns the build files found there into ready command lines.
 * list_run_targets decides from the listed names which files to read, read_project_text fetches
 * each within a size cap, and one parser per format picks out the names. Names taken from files or
 * folders pass through run_shell_word before they join a command, and a last filter drops targets
 * that hold control characters. Nothing is cached, so each call reads the folder again.
 */
#include "features/run/run_targets.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace {

constexpr size_t kMaxScripts = 60;
constexpr size_t kMaxMakeTargets = 60;
constexpr size_t kMaxRecipes = 60;
constexpr size_t kMaxSubPackages = 40;
constexpr uint64_t kReadCap = 512 * 1024;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_ascii_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Parameters of a just recipe: white space splits them, except inside
// single or double quotes.
std::vector<std::string> split_params(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      // The quotes stay in the piece, so `a='x y' b` gives `a='x y'` and `b`, and just_recipes
      // sees each parameter whole.
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      cur += c;
      quote = c;
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool has_control(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (text::is_control(text::next_code_point(s, i))) return true;
  return false;
}

// None when the file cannot be read, is larger than the cap or is not valid UTF-8. The callers
// then go on without that file's targets instead of failing.
std::optional<std::string> read_project_text(HostFileService& host_files, const std::optional<std::string>& host,
                                             const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  path += name;
  auto bytes = read_file_capped(host_files, host, path, kReadCap);
  if (!bytes || !*bytes || (*bytes)->size() > kReadCap || !text::is_valid_utf8(**bytes)) return std::nullopt;
  return **bytes;
}

}  // namespace

Json run_target_json(const RunTarget& t) { return write_record(t); }

std::string run_shell_word(std::string_view word) {
  // The empty word needs its own test, since all_of is true for an empty range and the word would
  // vanish from the command line.
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return ascii_alnum(c) || std::string_view("_-.:/@+=,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote added
  // and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> make_targets(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines_of(text)) {
    // Indented lines belong to recipes, and a leading dot marks special targets such as .PHONY.
    if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#' || line[0] == '.') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view after = line.substr(colon + 1);
    // Drops the assignments `A := x` and `A ::= x`. A double-colon rule such as `all:: dep` stays,
    // because a space and not `=` follows its second colon.
    if (after.starts_with('=') || after.starts_with(":=")) continue;
    std::string_view head = line.substr(0, colon);
    // An `=` before the first colon means that the colon is part of a value, as in `X = a:b`.
    if (head.find('=') != std::string_view::npos) continue;
    for (auto w : split_ascii_space(head)) {
      // One rule can name several targets: `build test: dep` gives both. The character test leaves
      // out patterns such as `%.o` and variables such as `$(OUT)`. split_ascii_space returns no
      // empty word, so w[0] is in range.
      bool ok = ascii_alnum(w[0]) && std::all_of(w.begin(), w.end(), [](char c) {
                  return ascii_alnum(c) || std::string_view("_-./").find(c) != std::string_view::npos;
                });
      if (ok && std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
    }
    // Tested after a whole line, so the list can pass the limit: with 59 names held, a rule naming
    // three new ones ends it at 62.
    if (out.size() >= kMaxMakeTargets) break;
  }
  return out;
}

std::vector<std::string> just_recipes(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kSkipWords{"alias", "export", "import", "import?",
                                                              "mod",   "mod?",   "set"};
  std::vector<std::string> out;
  // Carries a [private] attribute from its own line to the next header. Blank, comment and
  // indented lines leave it set; any other line uses it up, so that it cannot hide a later recipe.
  bool is_private = false;
  for (auto line : lines_of(text)) {
    if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.find("private") != std::string_view::npos) is_private = true;
      continue;
    }
    auto words = split_ascii_space(line);
    if (!words.empty() && std::find(kSkipWords.begin(), kSkipWords.end(), words[0]) != kSkipWords.end()) {
      is_private = false;
      continue;
    }
    auto colon = line.find(':');
    // In `v := "1"` an `=` follows the first colon: a variable, not a recipe.
    if (colon == std::string_view::npos || line.substr(colon + 1).starts_with('=')) {
      is_private = false;
      continue;
    }
    // A leading @ makes a recipe quiet and is not part of its name.
    std::string_view header = line.substr(0, colon);
    while (header.starts_with('@')) header.remove_prefix(1);
    auto head_words = split_ascii_space(header);
    bool wanted = false;
    std::string name;
    if (!head_words.empty()) {
      name = std::string(head_words[0]);
      bool name_counts = ascii_alpha(name[0]) && std::all_of(name.begin(), name.end(), [](char c) {
                           return ascii_alnum(c) || c == '-' || c == '_';
                         });
      // The parameters are what follows the name in the header.
      auto at = header.find(head_words[0]) + head_words[0].size();
      auto params = split_params(header.substr(at));
      // A recipe is offered only when its parameters can be left out: `build target='all' *flags:`
      // passes, `build target:` does not. A recipe without parameters passes too, as all_of is
      // true for an empty list.
      bool no_arguments = std::all_of(params.begin(), params.end(), [](const std::string& p) {
        return p.find('=') != std::string::npos || p.starts_with('*') || p.starts_with('$');
      });
      wanted = name_counts && !is_private && no_arguments && std::find(out.begin(), out.end(), name) == out.end();
    }
    if (wanted) out.push_back(std::move(name));
    is_private = false;
    if (out.size() >= kMaxRecipes) break;
  }
  return out;
}

std::vector<RunTarget> package_scripts(std::string_view text, std::string_view manager) {
  std::vector<RunTarget> out;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return out;
  auto scripts = doc->find("scripts");
  if (scripts == doc->end() || !scripts->is_object()) return out;
  std::set<std::string> names;
  // All names are gathered before the walk, because a hook may be met before its script.
  // `prebuild` is left out only if `build` exists, and `prettier` stays unless some script is
  // called `ttier`.
  for (auto it = scripts->begin(); it != scripts->end(); ++it) names.insert(it.key());
  auto hook_of_another = [&](const std::string& name, std::string_view prefix) {
    return name.starts_with(prefix) && names.count(name.substr(prefix.size())) > 0;
  };
  for (auto it = scripts->begin(); it != scripts->end() && out.size() < kMaxScripts; ++it) {
    const std::string& name = it.key();
    // A name with a leading dash would be read as an option by the package manager.
    if (!it.value().is_string() || name.empty() || name.starts_with('-')) continue;
    if (hook_of_another(name, "pre") || hook_of_another(name, "post")) continue;
    out.push_back({"npm", name, std::string(manager) + " run " + run_shell_word(name), "package.json"});
  }
  return out;
}

std::expected<std::vector<RunTarget>, std::string> list_run_targets(HostFileService& host_files,
                                                                    const std::string& folder,
                                                                    const std::optional<std::string>& host) {
  // This is the only failure that ends the call; further down, a file that cannot be read only
  // costs its own targets.
  auto listing = TRY(sentence_only(hostfs_list_dir(host_files, host, folder)));
  std::set<std::string> files;
  std::vector<std::string> dirs;
  for (const auto& e : listing) {
    if (e.file) files.insert(e.name);
    else if (e.dir) dirs.push_back(e.name);
  }
  // Sub-folders in name order, whichever road listed them.
  std::sort(dirs.begin(), dirs.end());
  auto has = [&](const std::string& name) { return files.count(name) > 0; };
  auto joined = [&](const std::string& name) { return folder.ends_with('/') ? folder + name : folder + "/" + name; };

  std::vector<std::string> sub_packages;
  // Sub-folders are looked at only when the folder has no Cargo.toml of its own, so the result
  // holds either the plain `cargo test` or one test per sub-package, not both.
  if (!has("Cargo.toml")) {
    std::vector<std::string> candidates;
    for (const auto& d : dirs) {
      if (d.starts_with('.') || d == "dist" || d == "build" || d == "target" || d == "node_modules") continue;
      candidates.push_back(d);
      // The limit is on the folders asked about, not on the packages found: the first 40 that pass
      // the filter, in name order.
      if (candidates.size() == kMaxSubPackages) break;
    }
    if (!candidates.empty()) {
      std::vector<std::string> paths;
      for (const auto& c : candidates) paths.push_back(joined(c + "/Cargo.toml"));
      // One call asks about all paths and its answers are matched by position, so `paths` must
      // keep the order of `candidates`.
      auto stats = stat_paths(host_files, host, paths);
      for (size_t i = 0; i < candidates.size() && i < stats.size(); ++i)
        if (stats[i].file) sub_packages.push_back(candidates[i]);
    }
  }

  std::vector<RunTarget> out;
  auto add_sub_packages = [&] {
    for (const auto& d : sub_packages) {
      std::string source = d + "/Cargo.toml";
      // The manifest path lets the command run from the project folder: `core` gives `cargo test
      // --manifest-path core/Cargo.toml`.
      out.push_back({"cargo", "test (" + d + ")", "cargo test --manifest-path " + run_shell_word(source), source});
    }
  };
  if (files.empty()) {
    add_sub_packages();
  } else {
    if (has("package.json"))
      if (auto text = read_project_text(host_files, host, folder, "package.json")) {
        // The lock file tells the package manager, and the first match wins: with both
        // pnpm-lock.yaml and yarn.lock it is pnpm, with no lock file npm.
        std::string manager = has("pnpm-lock.yaml")                 ? "pnpm"
                              : has("yarn.lock")                    ? "yarn"
                              : has("bun.lockb") || has("bun.lock") ? "bun"
                                                                    : "npm";
        auto scripts = package_scripts(*text, manager);
        out.insert(out.end(), scripts.begin(), scripts.end());
      }
    if (has("Cargo.toml")) out.push_back({"cargo", "test", "cargo test", "Cargo.toml"});
    add_sub_packages();
    // This is the order in which GNU make looks for its file. The search ends at the first one
    // present, even if it cannot be read, so that no targets are shown from a file make would not
    // use.
    for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
      if (!has(name)) continue;
      if (auto text = read_project_text(host_files, host, folder, name))
        for (auto& t : make_targets(*text)) out.push_back({"make", t, "make " + run_shell_word(t), name});
      break;
    }
    for (const char* name : {"justfile", "Justfile", ".justfile"}) {
      if (!has(name)) continue;
      if (auto text = read_project_text(host_files, host, folder, name))
        for (auto& r : just_recipes(*text)) out.push_back({"just", r, "just " + run_shell_word(r), name});
      break;
    }
  }
  // run_shell_word quotes a control character but keeps it, so a folder name with a line break
  // would still split the command shown. The filter therefore runs last, over targets of every
  // kind.
  std::erase_if(out, [](const RunTarget& t) {
    return has_control(t.name) || has_control(t.command) || has_control(t.source) || t.name.starts_with('-');
  });
  return out;
}

}  // namespace ondrel
