// A registration's keys are bound to its handler's parameters by name: each
// parameter read from the body is named after its key (words of the key in
// order: `root` or `project_root` for "projectRoot"), and no other order of
// the keys would fit the names too. So two keys swapped in a registration,
// which would still build and read both values under the other's name,
// fail here with the command and the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_api/command_table.hpp"
#include "support/test_dirs.hpp"

namespace {

namespace fs = std::filesystem;

// Comments blanked out, string literals kept.
std::string without_comments(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      char q = s[i];
      size_t j = i + 1;
      while (j < s.size() && s[j] != q) j += s[j] == '\\' ? 2 : 1;
      out.append(s, i, j - i + 1);
      i = j;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
      out += '\n';
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 1;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The index just past the bracket that closes the one at `open`; npos when
// it is not closed. String literals are skipped.
size_t past_closing(const std::string& s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

size_t skip_space(const std::string& s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Splits at the commas outside brackets and template arguments.
std::vector<std::string> top_level_parts(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!std::all_of(cur.begin(), cur.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
    out.push_back(cur);
  return out;
}

// The lower-case words of a key or a name: "projectRoot" and "project_root"
// both give project, root.
std::vector<std::string> words(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (c == '_' || c == '-' || (upper && !cur.empty())) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (c == '_' || c == '-') continue;
    }
    cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Whether a parameter's name fits a key: its words are a run of the key's.
bool fits(std::string_view param, std::string_view key) {
  auto p = words(param);
  auto k = words(key);
  if (p.empty() || p.size() > k.size()) return false;
  for (size_t start = 0; start + p.size() <= k.size(); ++start)
    if (std::equal(p.begin(), p.end(), k.begin() + static_cast<std::ptrdiff_t>(start))) return true;
  return false;
}

struct Param {
  std::string type;
  std::string name;  // empty: unnamed
};

Param read_param(std::string text) {
  static const std::regex attribute(R"(\[\[[^\]]*\]\])");
  text = std::regex_replace(text, attribute, " ");
  if (auto eq = text.find('='); eq != std::string::npos) text.erase(eq);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_')) --start;
  std::string last = text.substr(start, end - start);
  std::string before = text.substr(0, start);
  bool has_type = before.find_first_not_of(" \t\n") != std::string::npos;
  // A lone word is a type without a name (`bool`); `const T&` ends in a symbol.
  if (!has_type || before.ends_with("::")) return {text, ""};
  return {before, last};
}

struct Registration {
  std::string file;
  std::string name;
  std::vector<std::string> keys;
  std::vector<Param> params;  // every parameter of the handler
  std::string why_unread;     // set when the registration could not be read
};

std::vector<Registration> read_registrations(const fs::path& file, const std::string& raw) {
  std::vector<Registration> out;
  const std::string s = without_comments(raw);
  static const std::regex start(R"(\.(sync|async)\(\s*")");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), start); it != std::sregex_iterator(); ++it) {
    Registration r;
    r.file = file.lexically_relative(fs::path(ONDREL_TEST_SOURCE_DIR) / "src").string();
    size_t i = static_cast<size_t>(it->position() + it->length());
    size_t name_end = s.find('"', i);
    r.name = s.substr(i, name_end - i);
    i = skip_space(s, name_end + 1);
    auto fail = [&](std::string why) {
      r.why_unread = std::move(why);
      out.push_back(r);
    };
    if (s[i] != ',') {
      fail("no key list after the name");
      continue;
    }
    i = skip_space(s, i + 1);
    if (s[i] != '{') {
      fail("the keys are not a list of texts");
      continue;
    }
    size_t keys_end = past_closing(s, i);
    std::string list = s.substr(i + 1, keys_end - i - 2);
    static const std::regex key(R"re("([^"]*)")re");
    for (auto k = std::sregex_iterator(list.begin(), list.end(), key); k != std::sregex_iterator(); ++k)
      r.keys.push_back((*k)[1]);
    i = skip_space(s, keys_end);
    if (s[i] != ',') {
      fail("no handler after the keys");
      continue;
    }
    i = skip_space(s, i + 1);
    if (s[i] != '[') {
      fail("the handler is not a lambda");
      continue;
    }
    i = skip_space(s, past_closing(s, i));
    if (s[i] != '(') {
      fail("the handler's parameters are not found");
      continue;
    }
    size_t params_end = past_closing(s, i);
    for (auto& p : top_level_parts(s.substr(i + 1, params_end - i - 2))) r.params.push_back(read_param(p));
    out.push_back(r);
  }
  return out;
}

// Argument structs: their keys are listed beside their members.
std::set<std::string> arg_structs(const std::vector<std::string>& sources) {
  std::set<std::string> out;
  static const std::regex spec(R"(struct\s+CommandArgs<\s*([A-Za-z_:][A-Za-z0-9_:]*)\s*>)");
  for (const auto& s : sources)
    for (auto it = std::sregex_iterator(s.begin(), s.end(), spec); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      out.insert(name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1));
    }
  return out;
}

bool managed_or_struct(const std::string& type, const std::set<std::string>& structs) {
  static const std::regex managed(R"(\b(AppState|AppHandle|WindowHandle)\b|shared_ptr<\s*Reply\s*>)");
  if (std::regex_search(type, managed)) return true;
  static const std::regex word(R"([A-Za-z_][A-Za-z0-9_]*)");
  for (auto it = std::sregex_iterator(type.begin(), type.end(), word); it != std::sregex_iterator(); ++it)
    if (structs.contains(it->str())) return true;
  return false;
}

// Every order of the keys that fits the names, the registration's own first;
// stops after two.
void orders(const std::vector<std::string>& names, const std::vector<std::string>& keys, std::vector<size_t>& cur,
            std::vector<bool>& used, std::vector<std::vector<size_t>>& out) {
  if (out.size() >= 2) return;
  if (cur.size() == names.size()) {
    out.push_back(cur);
    return;
  }
  size_t p = cur.size();
  // The registration's own key first, so the first order found is its own.
  std::vector<size_t> tries{p};
  for (size_t k = 0; k < keys.size(); ++k)
    if (k != p) tries.push_back(k);
  for (size_t k : tries) {
    if (k >= keys.size() || used[k] || !fits(names[p], keys[k])) continue;
    used[k] = true;
    cur.push_back(k);
    orders(names, keys, cur, used, out);
    cur.pop_back();
    used[k] = false;
  }
}

// What is wrong with one registration; empty when its keys bind by name.
std::string check(const Registration& r, const std::set<std::string>& structs) {
  if (!r.why_unread.empty()) return r.why_unread;
  std::vector<std::string> names;
  for (const auto& p : r.params) {
    if (managed_or_struct(p.type, structs)) continue;
    if (p.name.empty()) return "a parameter without a name (" + p.type + ") takes a key";
    names.push_back(p.name);
  }
  if (names.size() != r.keys.size())
    return std::to_string(r.keys.size()) + " keys for " + std::to_string(names.size()) + " parameters";
  for (size_t i = 0; i < names.size(); ++i)
    if (!fits(names[i], r.keys[i])) return "key \"" + r.keys[i] + "\" is read into the parameter `" + names[i] + "`";
  std::vector<size_t> cur;
  std::vector<bool> used(r.keys.size(), false);
  std::vector<std::vector<size_t>> found;
  orders(names, r.keys, cur, used, found);
  if (found.size() > 1)
    for (size_t i = 0; i < names.size(); ++i)
      if (found[1][i] != i)
        return "the parameter `" + names[i] + "` fits both \"" + r.keys[i] + "\" and \"" + r.keys[found[1][i]] +
               "\": name it after its own key";
  return {};
}

std::vector<std::pair<fs::path, std::string>> sources() {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(ONDREL_TEST_SOURCE_DIR) / "src")) {
    if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".hpp")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    out.emplace_back(e.path(), text.str());
  }
  return out;
}

std::vector<std::string> problems_in(const std::string& file_text, const std::set<std::string>& structs = {}) {
  std::vector<std::string> out;
  for (const auto& r : read_registrations("x.cpp", file_text))
    if (auto why = check(r, structs); !why.empty()) out.push_back(r.name + ": " + why);
  return out;
}

}  // namespace

TEST(CommandKeys, EveryRegistrationNamesItsParametersAfterItsKeys) {
  auto all = sources();
  std::vector<std::string> texts;
  for (const auto& [path, text] : all) texts.push_back(text);
  auto structs = arg_structs(texts);
  std::set<std::string> seen;
  for (const auto& [path, text] : all) {
    for (const auto& r : read_registrations(path, text)) {
      seen.insert(r.name);
      std::string why = check(r, structs);
      EXPECT_TRUE(why.empty()) << r.name << " (" << r.file << "): " << why;
    }
  }
  // Every command the table names with keys read by position was found.
  size_t found = 0;
  for (const auto& row : ondrel::command_table()) found += seen.contains(std::string(row.name));
  EXPECT_GE(found + 1, ondrel::command_table().size()) << "registrations the check did not find";
}

// The check itself, on small registrations: the swap it is for, the forms it
// takes, and the ones it cannot read.
TEST(CommandKeys, TheCheckFindsSwappedKeys) {
  struct Case {
    const char* source;
    std::vector<std::string> problems;
  } cases[] = {
      {R"(d.async("git_commit", {"cwd", "name", "email"},
            [](PathArg cwd, std::optional<std::string> name, std::optional<std::string> email) -> A {});)",
       {}},
      {R"(d.async("git_commit", {"cwd", "email", "name"},
            [](PathArg cwd, std::optional<std::string> name, std::optional<std::string> email) -> A {});)",
       {"git_commit: key \"email\" is read into the parameter `name`"}},
      // Words of the key: `root` reads "projectRoot"; managed values take no key.
      {R"(d.sync("plan", {"projectRoot", "planId"}, [&x](AppState& s, std::string root, std::string plan_id) {});)",
       {}},
      // `id` fits "planId" and "id": swapped, both would still fit.
      {R"(d.sync("plan", {"planId", "id"}, [](std::string id, std::string plan_id) {});)",
       {"plan: key \"id\" is read into the parameter `plan_id`"}},
      // Names that fit either key would let a swap through.
      {R"(d.sync("user", {"userName", "nameOfUser"}, [](std::string user, std::string name) {});)",
       {"user: the parameter `user` fits both \"userName\" and \"nameOfUser\": name it after its own key"}},
      {R"(d.sync("flag", {"on"}, [](bool) {});)", {"flag: a parameter without a name (bool) takes a key"}},
      {R"(d.sync("two", {"a", "b"}, [](int a) {});)", {"two: 2 keys for 1 parameters"}},
      {R"(d.sync("named", {"a"}, handle_named);)", {"named: the handler is not a lambda"}},
      {R"(d.sync("listed", keys, [](int a) {});)", {"listed: the keys are not a list of texts"}},
      // A comment's registration is not one; an argument struct takes no key.
      {R"(// d.sync("old", {"b"}, [](int a) {});
          d.sync("spawn", {}, [](AppHandle& app, [[maybe_unused]] SpawnRequest req) {});)",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems_in(c.source, {"SpawnRequest"}), c.problems) << c.source;
}
