// Stand-in docs and project search.
//
// Docs come from the scenario: "docs_vault" ({root: {"vault": name, "pages":
// [...]}}) is a shared project's vault, "docs_local" ({root: [...]}) the
// pages the tool keeps on this computer. `cloud docs list|show ID --json`
// read the vault (a root without one answers the error "no_vault"), `docs
// list|show ID --json` the local pages; the daemon's "docs.list" and
// "docs.page" routes answer like the vault commands. "docs_old" makes every
// docs command an unrecognized subcommand (a tool from before docs),
// "docs_local_old" only the local ones; "docs_delay_ms" waits first.
//
// `ctx_search` (command line and tool route) searches the real project
// folder: text mode by the pattern (a leading "(?i)" ignores case,
// "include" a file-name glob, at most "max_results" hits), symbol mode by a
// definition keyword before the name, semantic mode by any word of the
// query; "search_delay_ms" waits first and "semantic_unindexed" starts the
// semantic answer with the missing-index warning.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "standin.hpp"

namespace standin_docs {

namespace fs = std::filesystem;
using standin::Json;

// Answers two unrelated kinds of request: documentation pages taken from the scenario, and
// searches over the real files of a folder. For pages, docs_verbs and docs_routes work out a root
// and an id and call vault_answer or local_answer, which return an exit status with a JSON
// document. For searches, search_verbs and the tool branch of docs_routes share answer_search,
// which picks one of three searches. Those read the folder anew through project_files on every
// call, so edits show up at once.
void wait_ms(const Json& s, const char* key) {
  int ms = standin::sc<int>(s, key, 0);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The flag wins, then the environment variable, then the current folder; an empty value falls
// through to the next. The result is used unchanged as a key into the scenario's maps, so the
// spelling has to match exactly.
std::string project_root(const std::vector<std::string>& args) {
  std::string root = standin::arg_after(args, "--project-root");
  if (root.empty())
    if (const char* env = std::getenv("ONDREL_PROJECT_ROOT")) root = env;
  if (root.empty()) root = fs::current_path().string();
  return root;
}

Json error_doc(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// The pointer leads into the scenario, so it must not outlive s. Null means no vault, which
// callers report differently from a vault without pages.
const Json* vault_of(const Json& s, const std::string& root) {
  auto v = s.find("docs_vault");
  if (v == s.end() || !v->is_object() || !v->contains(root)) return nullptr;
  return &(*v)[root];
}

// Unlike a missing vault, a root without local pages is no error: listing it succeeds with an
// empty array.
Json local_pages(const Json& s, const std::string& root) {
  auto l = s.find("docs_local");
  if (l == s.end() || !l->is_object() || !l->contains(root)) return Json::array();
  return (*l)[root];
}

// A page can be asked for by its id or its slug, and the first match in list order wins. Entries
// that are not objects are passed over, since value() would throw on them.
std::optional<Json> find_page(const Json& pages, const std::string& id) {
  for (const auto& p : pages)
    if (p.is_object() && (p.value("id", "") == id || p.value("slug", "") == id)) return p;
  return std::nullopt;
}

// (exit status, answer) of a vault read; `id` empty for the list.
std::pair<int, Json> vault_answer(const Json& s, const std::string& root, const std::string& id, bool show) {
  // The vault is checked before the page, so a show on an unshared root reports "no_vault" and not
  // "not_found".
  const Json* vault = vault_of(s, root);
  if (!vault) return {1, error_doc("no_vault", "This project is not shared with a vault.")};
  Json pages = vault->value("pages", Json::array());
  Json head = {{"contract", "docs/1"}, {"source", "vault"}, {"vault", vault->value("vault", "team")}, {"linked", true}};
  if (!show) {
    head["pages"] = pages;
    return {0, head};
  }
  auto page = find_page(pages, id);
  if (!page) return {1, error_doc("not_found", "No page " + id + ".")};
  head["page"] = *page;
  return {0, head};
}

std::pair<int, Json> local_answer(const Json& s, const std::string& root, const std::string& id, bool show) {
  Json head = {{"contract", "docs/1"}, {"source", "local"}};
  Json pages = local_pages(s, root);
  if (!show) {
    head["pages"] = pages;
    return {0, head};
  }
  auto page = find_page(pages, id);
  if (!page) return {1, error_doc("not_found", "No page " + id + ".")};
  head["page"] = *page;
  return {0, head};
}

// Plays a command line parser that does not know the command: the message goes to the error
// stream, standard output stays empty and the status is 2.
int old_tool() {
  std::fprintf(stderr, "error: unrecognized subcommand 'docs'\n\nUsage: ondrel cloud <COMMAND>\n");
  return 2;
}

std::optional<int> docs_verbs(const std::vector<std::string>& args, const Json& s) {
  // The size checks guarantee that args[verb_at] exists below: the cloud form needs three words,
  // the local form two.
  const bool cloud = args.size() >= 3 && args[0] == "cloud" && args[1] == "docs";
  const bool local = args.size() >= 2 && args[0] == "docs";
  if (!cloud && !local) return std::nullopt;
  // In "cloud docs show p1" the verb is at 2 and the id at 3; in "docs show p1" they are at 1 and
  // 2.
  const size_t verb_at = cloud ? 2 : 1;
  const std::string verb = args[verb_at];
  if (verb != "list" && verb != "show") return std::nullopt;
  standin::log_line({{"docs", args}});
  wait_ms(s, "docs_delay_ms");
  // Checked after the log line and the delay, so a refused command is still recorded and still
  // takes its time.
  if (standin::sc<bool>(s, "docs_old", false) || (local && standin::sc<bool>(s, "docs_local_old", false)))
    return old_tool();
  const bool show = verb == "show";
  // The id has to follow the verb directly; a list, or a show with nothing behind it, leaves it
  // empty.
  const std::string id = show && args.size() > verb_at + 1 ? args[verb_at + 1] : "";
  const std::string root = project_root(args);
  auto [status, answer] = cloud ? vault_answer(s, root, id, show) : local_answer(s, root, id, show);
  std::printf("%s\n", answer.dump().c_str());
  return status;
}

std::string percent_decode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must be present and hexadecimal, otherwise the percent sign is copied as it is.
    // "a%20b" becomes "a b", while "50%" and "%zz" stay unchanged. The casts are needed because
    // isxdigit is undefined for negative char values.
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      // The loop adds one more, so all three characters of the escape are passed.
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- search

struct Line {
  std::string path;
  size_t number;
  std::string text;
};

// Returns pairs of a path relative to root and the file's lines. They are sorted by path, so the
// searches below, which stop at a maximum, keep the same hits whatever order the directory gives.
std::vector<std::pair<std::string, std::vector<std::string>>> project_files(const std::string& root) {
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Folders with a leading dot, such as .git, are not entered. Files with a leading dot are
    // still read.
    if (it->is_directory() && it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    // The limit is in bytes, and a file of exactly 1048576 is still read.
    if (!it->is_regular_file() || it->file_size() > 1048576) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A zero byte is taken as the sign of a binary file, which is left out.
    if (text.find('\0') != std::string::npos) continue;
    std::vector<std::string> lines;
    std::istringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // The comparison is purely textual; it works because the iterator's paths begin with root as
    // it was given.
    files.push_back({fs::path(it->path()).lexically_relative(root).generic_string(), std::move(lines)});
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct SearchAnswer {
  std::string text;
  bool error = false;
};

SearchAnswer text_search(const Json& a, const std::string& root) {
  std::string pattern = a.value("pattern", "");
  auto flags = std::regex::ECMAScript;
  // ECMAScript expressions know no "(?i)" prefix and would be rejected with it, so it is cut off
  // and turned into a flag.
  if (pattern.starts_with("(?i)")) pattern = pattern.substr(4), flags |= std::regex::icase;
  std::regex re;
  // The constructor throws on a malformed pattern. Catching it here gives the caller an error
  // answer before any file is read.
  try {
    re = std::regex(pattern, flags);
  } catch (const std::regex_error&) {
    return {"Error: the pattern is not a valid regular expression", true};
  }
  const size_t max = a.value("max_results", 400);
  const std::string include = a.value("include", "");
  std::string out;
  size_t hits = 0, files = 0;
  for (const auto& [path, lines] : project_files(root)) {
    std::string name = fs::path(path).filename().string();
    if (!include.empty() && fnmatch(include.c_str(), name.c_str(), 0) != 0 &&
        fnmatch(include.c_str(), path.c_str(), 0) != 0)
      continue;
    bool headed = false;
    // The maximum counts hits over all files together; once it is reached, the remaining files
    // contribute nothing.
    for (size_t i = 0; i < lines.size() && hits < max; ++i)
      if (std::regex_search(lines[i], re)) {
        // The heading waits for the first hit, so files without one are neither named nor counted.
        if (!headed) out += "\u2500\u2500 " + path + " \u2500\u2500\n", headed = true, ++files;
        out += path + ":" + std::to_string(i + 1) + " " + lines[i] + "\n";
        ++hits;
      }
  }
  // The totals are known only after the loop, so their line is put in front at the end.
  out = std::to_string(hits) + " matches in " + std::to_string(files) + " files\n" + out;
  if (hits >= max) out += "(more results left out: use a narrower pattern)\n";
  return {out, false};
}

SearchAnswer symbol_search(const Json& a, const std::string& root) {
  const std::string name = a.value("name", "");
  // Special characters in the name are escaped so that they match literally: "a.b" is searched as
  // "a\.b". The closing word boundary lets "Foo" find "class Foo" but not "class FooBar". Group 1
  // keeps the keyword for the answer.
  std::regex re("\\b(fn|function|class|struct|enum|def|const|let|var|type|interface)\\s+" +
                std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\\b");
  std::string out;
  for (const auto& [path, lines] : project_files(root))
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (!std::regex_search(lines[i], m, re)) continue;
      // The end is exclusive and allows two lines after the match. A hit at index 4 of ten lines
      // gives end 7, so it is shown as L5 with 3 lines, 5 to 7; near the end of the file the
      // excerpt is shorter.
      size_t end = std::min(lines.size(), i + 3);
      out += path + "#" + name + "@L" + std::to_string(i + 1) + " (" + m[1].str() + ", " + std::to_string(end - i) +
             " lines)\n";
      for (size_t k = i; k < end; ++k) out += "  " + std::to_string(k + 1) + "| " + lines[k] + "\n";
    }
  // Finding nothing is a normal answer, not an error.
  if (out.empty()) out = "No symbol named " + name + ".\n";
  return {out, false};
}

SearchAnswer semantic_search(const Json& a, const std::string& root, const Json& s) {
  std::vector<std::string> words;
  std::istringstream q(a.value("query", ""));
  for (std::string w; q >> w;) {
    // Words and lines are both lowered, so case plays no part in the comparison.
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    words.push_back(w);
  }
  std::string out = standin::sc<bool>(s, "semantic_unindexed", false) ? "warning: index not built\n" : "";
  size_t n = 0;
  const size_t top = a.value("top_k", 20);
  for (const auto& [path, lines] : project_files(root)) {
    for (size_t i = 0; i < lines.size() && n < top; ++i) {
      std::string lower = lines[i];
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // One word found anywhere in the line is enough, even inside a longer word: "log" finds
      // "catalog". A query without words matches no line, because none_of is true for an empty
      // list.
      if (std::none_of(words.begin(), words.end(),
                       [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
        continue;
      ++n;
      size_t end = std::min(lines.size(), i + 3);
      // The score is made from the rank, not from how well the text fits: the first result shows
      // 0.89 and the twentieth 0.70.
      out += "--- Result " + std::to_string(n) + " (score: 0." + std::to_string(90 - static_cast<int>(n)) + ") ---\n";
      out += path + " :: " + fs::path(path).stem().string() + " [chunk] (L" + std::to_string(i + 1) + "-" +
             std::to_string(end) + ")\n";
      for (size_t k = i; k < end; ++k) out += lines[k] + "\n";
      // One result per file: the first matching line stands for the whole file.
      break;
    }
  }
  return {out, false};
}

// A pattern decides for text search whatever the action says; the action counts only without one.
SearchAnswer answer_search(const Json& a, const std::string& root, const Json& s) {
  wait_ms(s, "search_delay_ms");
  if (a.contains("pattern")) return text_search(a, root);
  if (a.value("action", "") == "symbol") return symbol_search(a, root);
  if (a.value("action", "") == "semantic") return semantic_search(a, root, s);
  return {"Error: unknown search action", true};
}

// A search the intelligence scenario scripts is its verb file's to answer.
bool scripted_elsewhere(const Json& s, const Json& arguments) {
  auto all = s.find("intel_tool_outcomes");
  if (all == s.end() || !all->is_object()) return false;
  const std::string action = arguments.is_object() ? arguments.value("action", "") : "";
  // The bare tool name covers all actions, while "ctx_search:symbol" covers that one. Both callers
  // ask before they log, so a search left to another handler is not recorded here.
  return all->contains("ctx_search") || all->contains("ctx_search:" + action);
}

std::optional<int> search_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "call" || args[1] != "ctx_search") return std::nullopt;
  Json arguments = Json::parse(standin::arg_after(args, "--json"), nullptr, false);
  if (arguments.is_discarded()) arguments = Json::object();
  if (scripted_elsewhere(s, arguments)) return std::nullopt;
  std::string root = standin::arg_after(args, "--project-root");
  standin::log_line({{"search_tool", arguments}, {"project_root", root}, {"via", "cli"}});
  SearchAnswer a = answer_search(arguments, root, s);
  std::fwrite(a.text.data(), 1, a.text.size(), a.error ? stderr : stdout);
  return a.error ? 1 : 0;
}

std::optional<standin::RouteAnswer> docs_routes(const std::string& kind, const std::string& method,
                                                const std::string& path, const Json& body, const Json& s) {
  if (kind == "tools.call") {
    if (!body.is_object() || body.value("name", "") != "ctx_search") return std::nullopt;
    Json arguments = body.value("arguments", Json::object());
    if (scripted_elsewhere(s, arguments)) return std::nullopt;
    std::string root = body.value("projectRoot", "");
    standin::log_line({{"search_tool", arguments}, {"project_root", root}, {"via", "service"}});
    SearchAnswer a = answer_search(arguments, root, s);
    Json result = {{"content", Json::array({{{"type", "text"}, {"text", a.text}}})}, {"isError", a.error}};
    return standin::RouteAnswer{200, Json{{"contract", "local-read/1"}, {"result", result}}.dump()};
  }
  if ((kind != "docs.list" && kind != "docs.page") || method != "GET") return std::nullopt;
  wait_ms(s, "docs_delay_ms");
  std::string root = body.is_object() ? body.value("project_root", "") : "";
  // The id is the last segment of the path, still escaped, so "my%20page" is decoded to "my page"
  // before the lookup.
  std::string id = kind == "docs.page" ? percent_decode(path.substr(path.rfind('/') + 1)) : "";
  auto [status, answer] = vault_answer(s, root, id, kind == "docs.page");
  // Replaces the "docs/1" of a found page or list and adds the field to error documents, which
  // have none.
  answer["contract"] = "local-read/1";
  (void)status;
  // The exit status has meaning for the command line alone. Here a missing vault or page also
  // answers 200, and the document's "ok" and "error" fields tell the failure.
  return standin::RouteAnswer{200, answer.dump()};
}

// Constructing these objects hands the three entry points over; nothing in this namespace calls
// them directly.
standin::StandinVerbs verbs(&docs_verbs);
standin::StandinVerbs search(&search_verbs);
standin::StandinRoutes routes(&docs_routes);

}  // namespace standin_docs
