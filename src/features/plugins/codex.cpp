#include "features/plugins/codex.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace {

constexpr std::string_view kNotToml = "~/.codex/config.toml does not read as TOML; it was not changed.";

using Lines = std::vector<std::string>;

// Where a raw value stands in the text: the library counts lines from 1 and
// columns in code points from 1 (a leading byte order mark not counted),
// the end just past the value. None when that does not fit the text.
std::optional<std::string> as_written(const Lines& lines, const toml::source_region& r) {
  if (r.begin.line == 0 || r.begin.line != r.end.line || r.begin.line > lines.size() || r.end.column <= r.begin.column)
    return std::nullopt;
  std::string_view line = lines[r.begin.line - 1];
  if (r.begin.line == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  auto offset = [line](uint32_t column) -> std::optional<size_t> {
    size_t i = 0;
    for (uint32_t c = 1; c < column; ++c) {
      if (i >= line.size()) return std::nullopt;
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  };
  auto from = offset(r.begin.column), to = offset(r.end.column);
  if (!from || !to || *to > line.size()) return std::nullopt;
  return std::string(line.substr(*from, *to - *from));
}

// A string's decoded text, or a raw value's text as written.
std::string toml_text(const Lines& lines, const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (n.is_array() || n.is_table()) return "";
  if (auto written = as_written(lines, n.source())) return *written;
  std::ostringstream ss;
  n.visit([&](const auto& v) {
    if constexpr (toml::is_value<decltype(v)>) ss << v;
  });
  return ss.str();
}

// Members of a table in the order written (the library keeps them sorted
// by name), keyed by where each starts in the text.
std::multimap<std::pair<uint32_t, uint32_t>, std::pair<std::string, const toml::node*>> written_order(
    const toml::table& t) {
  std::multimap<std::pair<uint32_t, uint32_t>, std::pair<std::string, const toml::node*>> out;
  for (const auto& [k, v] : t)
    out.emplace(std::pair(v.source().begin.line, v.source().begin.column), std::pair(std::string(k.str()), &v));
  return out;
}

void apply_codex_entry(const Lines& lines, const std::vector<std::string>& path, const toml::node& value,
                       ServerSpec& spec, bool& enabled) {
  if (auto t = value.as_table()) {
    for (const auto& [at, member] : written_order(*t)) {
      const auto& [k, v] = member;
      auto sub = path;
      sub.push_back(k);
      apply_codex_entry(lines, sub, *v, spec, enabled);
    }
    return;
  }
  if (path.empty()) return;
  const std::string& head = path[0];
  if (path.size() == 1) {
    if (head == "command") spec.command = toml_text(lines, value);
    else if (head == "url") spec.url = toml_text(lines, value);
    else if (head == "enabled") enabled = toml_text(lines, value) != "false";
    else if (head == "bearer_token_env_var")
      spec.headers.emplace_back("Authorization", "Bearer ${" + toml_text(lines, value) + "}");
    else if (head == "args" && value.is_array()) {
      spec.args.clear();
      for (const auto& el : *value.as_array()) spec.args.push_back(toml_text(lines, el));
    }
    return;
  }
  if (path.size() != 2) return;
  if (head == "env") spec.env.emplace_back(path[1], toml_text(lines, value));
  else if (head == "http_headers") spec.headers.emplace_back(path[1], toml_text(lines, value));
  else if (head == "env_http_headers") spec.headers.emplace_back(path[1], "${" + toml_text(lines, value) + "}");
}

// The key parts of a header line "[a.'b'.\"c\"]" (comment after it allowed),
// or none when the line is no plain table header.
std::optional<std::vector<std::string>> header_parts(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.starts_with("[") || t.starts_with("[[")) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 1;
  auto skip_ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= t.size()) return std::nullopt;
    std::string part;
    if (t[i] == '"' || t[i] == '\'') {
      char q = t[i++];
      while (i < t.size() && t[i] != q) {
        if (q == '"' && t[i] == '\\' && i + 1 < t.size()) ++i;
        part += t[i++];
      }
      if (i >= t.size()) return std::nullopt;
      ++i;
    } else {
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '_'))
        part += t[i++];
      if (part.empty()) return std::nullopt;
    }
    parts.push_back(std::move(part));
    skip_ws();
    if (i < t.size() && t[i] == '.') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == ']') return parts;
    return std::nullopt;
  }
}

// Lines with their "\n"; joining them gives the text back.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Where each server lives in the lines of the file.
struct Scan {
  toml::table doc;
  std::vector<std::string> lines;
  std::vector<bool> continuation;  // inside a multi-line value
  std::vector<size_t> headers;     // lines of table headers, in order
};

void mark_continuations(const toml::node& n, std::vector<bool>& cont) {
  auto mark = [&](const toml::node& v) {
    auto b = v.source().begin.line, e = v.source().end.line;
    for (auto l = b; l < e && l < cont.size(); ++l) cont[l] = true;  // 1-based b+1..e as 0-based b..e-1
  };
  if (auto t = n.as_table()) {
    if (t->is_inline()) mark(n);
    for (const auto& [k, v] : *t) mark_continuations(v, cont);
  } else if (auto a = n.as_array()) {
    mark(n);
    for (const auto& v : *a) mark_continuations(v, cont);
  } else {
    mark(n);
  }
}

std::optional<Scan> scan(std::string_view text) {
  Scan s;
  try {
    s.doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  s.lines = split_lines(text);
  s.continuation.assign(s.lines.size() + 1, false);
  mark_continuations(s.doc, s.continuation);
  for (size_t l = 0; l < s.lines.size(); ++l)
    if (!s.continuation[l] && trim(s.lines[l]).starts_with("[")) s.headers.push_back(l);
  return s;
}

bool blank(std::string_view line) { return trim(line).empty(); }
bool comment_line(const Scan& s, size_t l) { return !s.continuation[l] && trim(s.lines[l]).starts_with("#"); }

std::optional<size_t> own_header_line(const Scan& s, std::string_view name) {
  std::optional<size_t> found;
  for (auto l : s.headers) {
    auto parts = header_parts(s.lines[l]);
    if (parts && parts->size() == 2 && (*parts)[0] == "mcp_servers" && (*parts)[1] == name) found = l;
  }
  return found;
}

// [start, end) of every header block of the server: its header, the
// comments right above it, and its lines up to the next header's comments,
// without blank lines at its end.
std::vector<std::pair<size_t, size_t>> server_blocks(const Scan& s, std::string_view name) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t h = 0; h < s.headers.size(); ++h) {
    size_t line = s.headers[h];
    auto parts = header_parts(s.lines[line]);
    if (!parts || parts->size() < 2 || (*parts)[0] != "mcp_servers" || (*parts)[1] != name) continue;
    size_t start = line;
    while (start > 0 && comment_line(s, start - 1)) --start;
    size_t end = s.lines.size();
    if (h + 1 < s.headers.size()) {
      end = s.headers[h + 1];
      while (end > line + 1 && comment_line(s, end - 1)) --end;
    }
    while (end > line + 1 && !s.continuation[end - 1] && blank(s.lines[end - 1])) --end;
    out.emplace_back(start, end);
  }
  return out;
}

const toml::table* server_table(const Scan& s, std::string_view name) {
  auto* servers = s.doc["mcp_servers"].as_table();
  if (!servers) return nullptr;
  return (*servers)[name].as_table();
}

std::expected<size_t, std::string> find_codex_server(const Scan& s, const std::string& name) {
  auto* servers = s.doc["mcp_servers"].as_table();
  auto* t = server_table(s, name);
  if (!t) return std::unexpected("~/.codex/config.toml has no server named " + name + " any more.");
  auto header = own_header_line(s, name);
  if (!header || t->is_inline() || servers->is_inline()) return std::unexpected(codex_inline_text(name));
  return *header;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

}  // namespace

std::string codex_inline_text(std::string_view name) {
  return std::string(name) + " is written inline in ~/.codex/config.toml; change it there.";
}

std::optional<std::vector<CodexServer>> read_codex_servers(std::string_view text) {
  auto s = scan(text);
  if (!s) return std::nullopt;
  std::vector<CodexServer> out;
  auto* servers = s->doc["mcp_servers"].as_table();
  if (!servers) return out;
  for (const auto& [at, member] : written_order(*servers)) {
    const auto& [name, node] = member;
    auto* t = node->as_table();
    if (!t) continue;
    CodexServer c;
    c.name = name;
    apply_codex_entry(s->lines, {}, *t, c.spec, c.enabled);
    c.spec.transport = c.spec.command.empty() ? "http" : "stdio";
    c.editable = !servers->is_inline() && !t->is_inline() && own_header_line(*s, name).has_value();
    out.push_back(std::move(c));
  }
  return out;
}

std::string toml_key(std::string_view name) {
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  return bare ? std::string(name) : toml_basic_string(name);
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else out += c;
  }
  return out + "\"";
}

std::string render_codex_table(std::string_view name, const ServerSpec& spec) {
  auto pairs = [](const Pairs& ps) {
    std::string out;
    for (const auto& [k, v] : ps) out += (out.empty() ? "" : ", ") + toml_key(k) + " = " + toml_basic_string(v);
    return "{ " + out + " }";
  };
  std::string out = "[mcp_servers." + toml_key(name) + "]\n";
  if (spec.transport == "stdio") {
    out += "command = " + toml_basic_string(spec.command) + "\n";
    std::string args;
    for (const auto& a : spec.args) args += (args.empty() ? "" : ", ") + toml_basic_string(a);
    out += "args = [" + args + "]\n";
    if (!spec.env.empty()) out += "env = " + pairs(spec.env) + "\n";
  } else {
    out += "url = " + toml_basic_string(spec.url) + "\n";
    if (!spec.headers.empty()) out += "http_headers = " + pairs(spec.headers) + "\n";
  }
  return out;
}

EditStep codex_add_step(const std::filesystem::path& file, std::string table_text, std::string name) {
  return [=](const std::optional<std::string>& text) -> std::expected<std::string, Failure> {
    std::string old = text.value_or("");
    auto s = scan(old);
    if (!s) return std::unexpected(std::string(kNotToml));
    if (auto* node = s->doc.get("mcp_servers")) {
      // Codex's own servers written as one inline table or an array cannot
      // take a table of their own after them.
      auto* t = node->as_table();
      if (!t || t->is_inline()) return std::unexpected(codex_inline_text("mcp_servers"));
      if (t->contains(name))
        return std::unexpected(
            Failure(ErrorCode::already_exists, tilde_display(file) + " already has a server named " + name + "."));
    }
    while (old.ends_with('\n')) old.pop_back();
    if (!old.empty()) old += "\n\n";
    std::string table = table_text;
    while (table.ends_with('\n')) table.pop_back();
    return old + table + "\n";
  };
}

EditStep codex_set_enabled_step(const std::filesystem::path& file, std::string name, bool on) {
  return [=](const std::optional<std::string>& text) -> std::expected<std::string, std::string> {
    if (!text) return std::unexpected(no_server_text(file, name));
    auto s = scan(*text);
    if (!s) return std::unexpected(std::string(kNotToml));
    auto header = TRY(find_codex_server(*s, name));
    auto& lines = s->lines;
    std::optional<std::pair<size_t, size_t>> entry;
    if (auto* t = server_table(*s, name))
      if (auto* e = t->get("enabled")) {
        size_t first = e->source().begin.line - 1, last = e->source().end.line - 1;
        if (first > header) entry = std::pair(first, std::max(first, last));
      }
    if (on) {
      if (!entry) return *text;
      lines.erase(lines.begin() + entry->first, lines.begin() + entry->second + 1);
    } else if (entry) {
      lines[entry->first] = "enabled = false\n";
      lines.erase(lines.begin() + entry->first + 1, lines.begin() + entry->second + 1);
    } else {
      if (!lines[header].ends_with('\n')) lines[header] += '\n';
      lines.insert(lines.begin() + header + 1, "enabled = false\n");
    }
    return join(lines);
  };
}

EditStep codex_remove_step(const std::filesystem::path& file, std::string name) {
  return [=](const std::optional<std::string>& text) -> std::expected<std::string, std::string> {
    if (!text) return std::unexpected(no_server_text(file, name));
    auto s = scan(*text);
    if (!s) return std::unexpected(std::string(kNotToml));
    TRY(find_codex_server(*s, name));
    std::set<size_t> drop;
    for (auto [start, end] : server_blocks(*s, name)) {
      for (size_t l = start; l < end && l < s->lines.size(); ++l) drop.insert(l);
      if (start > 0 && blank(s->lines[start - 1])) drop.insert(start - 1);
    }
    std::string out;
    for (size_t l = 0; l < s->lines.size(); ++l)
      if (!drop.contains(l)) out += s->lines[l];
    return out;
  };
}

}  // namespace ondrel::plugins
