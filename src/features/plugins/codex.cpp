#include "features/plugins/codex.hpp"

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

// The deepest nesting of arrays and inline tables read, as TOML readers
// commonly allow: each level is one call of the reader and one level of the
// value, so a file nested deeper reads as not TOML instead of ending the
// process.
constexpr size_t kMaxNesting = 256;

using Lines = std::vector<std::string>;

struct TomlValue {
  enum class Kind { string, array, table, raw } kind = Kind::raw;
  std::string text;                                        // string or raw
  std::vector<TomlValue> items;                            // array
  std::vector<std::pair<std::string, TomlValue>> members;  // inline table, in written order
};

struct CodexEntry {
  std::vector<std::string> path;  // below the server
  TomlValue value;
  size_t first = 0, last = 0;
};

struct CodexServerSlot {
  std::string name;
  std::optional<size_t> header;                   // line of [mcp_servers.<name>], the last one
  std::vector<std::pair<size_t, size_t>> blocks;  // [start, end) of every table of the server
  std::vector<CodexEntry> entries;
  bool written_inline = false;
};

// What the file holds, located by line.
struct Scan {
  Lines lines;
  std::vector<CodexServerSlot> slots;
  bool servers_not_tables = false;    // mcp_servers given a value or an array of tables
  std::set<std::string> array_names;  // [[mcp_servers.<name>]]
};

// Lines with their "\n"; joining them gives the text back.
Lines split_lines(std::string_view text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// The part of TOML that hand-written Codex files use, read leniently:
// commas in arrays are optional, anything unquoted is kept as written, and
// unknown escapes stand for the escaped character. Every reader fails with
// none when the text does not fit.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  size_t pos() const { return i_; }
  bool at_end() const { return i_ >= t_.size(); }
  char peek(size_t ahead = 0) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') ++i_;
  }
  // Spaces, line ends, comments and, where asked, commas.
  void skip_space(bool commas) {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || (commas && c == ',')) ++i_;
      else if (c == '#') skip_comment();
      else return;
    }
  }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  // Only blanks and a comment may follow an item on its line.
  bool item_end() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++i_;
    skip_comment();
    return at_end() || take('\n');
  }

  std::optional<std::string> key_part() {
    if (peek() == '"' || peek() == '\'') return string();
    size_t from = i_;
    while (!at_end() && (is_ascii_alnum(peek()) || peek() == '-' || peek() == '_')) ++i_;
    if (i_ == from) return std::nullopt;
    return std::string(t_.substr(from, i_ - from));
  }

  std::optional<std::vector<std::string>> dotted_key() {
    std::vector<std::string> parts;
    while (true) {
      skip_blanks();
      auto part = key_part();
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
      skip_blanks();
      if (!take('.')) return parts;
    }
  }

  // `depth`: the arrays and inline tables the value is in.
  std::optional<TomlValue> value(bool in_array = false, size_t depth = 0) {
    skip_blanks();
    TomlValue v;
    char c = peek();
    if ((c == '[' || c == '{') && depth >= kMaxNesting) return std::nullopt;
    if (c == '"' || c == '\'') {
      auto s = string();
      if (!s) return std::nullopt;
      v.kind = TomlValue::Kind::string;
      v.text = std::move(*s);
    } else if (c == '[') {
      ++i_;
      v.kind = TomlValue::Kind::array;
      while (true) {
        skip_space(true);
        if (at_end()) return std::nullopt;
        if (take(']')) break;
        auto item = value(true, depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      }
    } else if (c == '{') {
      ++i_;
      v.kind = TomlValue::Kind::table;
      while (true) {
        skip_space(true);
        if (at_end()) return std::nullopt;
        if (take('}')) break;
        auto key = key_part();
        if (!key) return std::nullopt;
        skip_blanks();
        if (!take('=')) return std::nullopt;
        auto member = value(false, depth + 1);
        if (!member) return std::nullopt;
        v.members.emplace_back(std::move(*key), std::move(*member));
      }
    } else {
      // In an array a space also ends a raw value, so [1 2] holds two.
      size_t from = i_;
      while (!at_end() && !std::string_view("\n\r#,]}").contains(peek()) &&
             !(in_array && (peek() == ' ' || peek() == '\t')))
        ++i_;
      v.text = std::string(trim(t_.substr(from, i_ - from)));
      if (v.text.empty()) return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> string() {
    char q = peek();
    bool basic = q == '"';
    bool multi = peek(1) == q && peek(2) == q;
    i_ += multi ? 3 : 1;
    if (multi) {
      if (peek() == '\n') ++i_;
      else if (peek() == '\r' && peek(1) == '\n') i_ += 2;
    }
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      char c = peek();
      if (c == q && (!multi || (peek(1) == q && peek(2) == q))) {
        i_ += multi ? 3 : 1;
        // One or two quotes right after the closing three are the string's.
        for (int extra = 0; multi && extra < 2 && peek() == q && !at_end(); ++extra) out += t_[i_++];
        break;
      }
      if (c == '\n' && !multi) return std::nullopt;
      ++i_;
      if (!basic || c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return std::nullopt;
      // A single-line string closes on its own line, escape or not.
      if (!multi && line_end_at(i_)) return std::nullopt;
      char e = t_[i_++];
      if (e == 'n') out += '\n';
      else if (e == 'r') out += '\r';
      else if (e == 't') out += '\t';
      else if (e == 'u' || e == 'U') {
        size_t digits = e == 'u' ? 4 : 8;
        if (i_ + digits > t_.size()) return std::nullopt;
        uint32_t cp = 0;
        for (size_t k = 0; k < digits; ++k) {
          char h = t_[i_++];
          if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
          cp = cp * 16 +
               static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
      } else if (multi && (e == ' ' || e == '\t' || e == '\n' || (e == '\r' && peek() == '\n'))) {
        // A line end is LF or CRLF: a lone carriage return stays text.
        while (!at_end() && (peek() == ' ' || peek() == '\t' || line_end_at(i_))) i_ += peek() == '\r' ? 2 : 1;
      } else {
        out += e;
      }
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
  }

 private:
  bool line_end_at(size_t at) const {
    return at < t_.size() && (t_[at] == '\n' || (t_[at] == '\r' && at + 1 < t_.size() && t_[at + 1] == '\n'));
  }

  std::string_view t_;
  size_t i_ = 0;
};

struct Item {
  bool header = false, array_header = false;
  std::vector<std::string> key;
  TomlValue value;
  size_t first = 0, last = 0;
};

std::optional<std::vector<Item>> read_items(std::string_view text, const std::vector<size_t>& starts) {
  auto line_of = [&](size_t offset) {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
  };
  Reader r(text);
  std::vector<Item> items;
  while (true) {
    r.skip_space(false);
    if (r.at_end()) return items;
    Item it;
    it.first = line_of(r.pos());
    if (r.take('[')) {
      it.header = true;
      it.array_header = r.take('[');
      auto key = r.dotted_key();
      if (!key) return std::nullopt;
      it.key = std::move(*key);
      r.skip_blanks();
      if (!r.take(']') || (it.array_header && !r.take(']'))) return std::nullopt;
    } else {
      auto key = r.dotted_key();
      if (!key || !r.take('=')) return std::nullopt;
      auto value = r.value();
      if (!value) return std::nullopt;
      it.key = std::move(*key);
      it.value = std::move(*value);
    }
    it.last = line_of(r.pos() - 1);
    if (!r.item_end()) return std::nullopt;
    items.push_back(std::move(it));
  }
}

size_t slot_of(std::vector<CodexServerSlot>& slots, const std::string& name) {
  for (size_t k = 0; k < slots.size(); ++k)
    if (slots[k].name == name) return k;
  slots.push_back(CodexServerSlot{.name = name});
  return slots.size() - 1;
}

bool blank(std::string_view line) { return trim(line).empty(); }

std::optional<Scan> scan(std::string_view text) {
  Scan s;
  s.lines = split_lines(text);
  std::vector<size_t> starts{0};
  for (size_t k = 0; k + 1 < s.lines.size(); ++k) starts.push_back(starts.back() + s.lines[k].size());
  auto items = read_items(text, starts);
  if (!items) return std::nullopt;

  std::vector<bool> continuation(s.lines.size() + 1, false);
  for (const auto& it : *items)
    for (size_t l = it.first + 1; l <= it.last && l < continuation.size(); ++l) continuation[l] = true;
  auto comment_line = [&](size_t l) { return !continuation[l] && trim(s.lines[l]).starts_with("#"); };

  std::vector<size_t> headers;  // items that are headers
  for (size_t k = 0; k < items->size(); ++k)
    if ((*items)[k].header) headers.push_back(k);

  std::vector<std::string> table;  // the current table's path
  bool ignored = false;
  std::optional<size_t> server;  // the current table's server
  std::vector<std::string> prefix;
  size_t next_header = 0;
  for (size_t k = 0; k < items->size(); ++k) {
    auto& it = (*items)[k];
    if (it.header) {
      ++next_header;
      server.reset();
      ignored = it.array_header;
      if (ignored) {
        if (it.key[0] == "mcp_servers" && it.key.size() == 1) s.servers_not_tables = true;
        if (it.key[0] == "mcp_servers" && it.key.size() >= 2) s.array_names.insert(it.key[1]);
        continue;
      }
      table = it.key;
      if (it.key.size() < 2 || it.key[0] != "mcp_servers") continue;
      server = slot_of(s.slots, it.key[1]);
      prefix.assign(it.key.begin() + 2, it.key.end());
      auto& slot = s.slots[*server];
      if (it.key.size() == 2) slot.header = it.first;
      size_t start = it.first;
      while (start > 0 && comment_line(start - 1)) --start;
      size_t end = s.lines.size();
      if (next_header < headers.size()) {
        end = (*items)[headers[next_header]].first;
        while (end > it.first + 1 && comment_line(end - 1)) --end;
      }
      while (end > it.first + 1 && !continuation[end - 1] && blank(s.lines[end - 1])) --end;
      slot.blocks.emplace_back(start, end);
      continue;
    }
    if (ignored) continue;
    if (server) {
      auto path = prefix;
      path.insert(path.end(), it.key.begin(), it.key.end());
      s.slots[*server].entries.push_back({std::move(path), std::move(it.value), it.first, it.last});
      continue;
    }
    auto full = table;
    full.insert(full.end(), it.key.begin(), it.key.end());
    if (full[0] != "mcp_servers") continue;
    if (full.size() == 1) {
      s.servers_not_tables = true;
      if (it.value.kind != TomlValue::Kind::table) continue;
      for (auto& [name, value] : it.value.members) {
        auto& slot = s.slots[slot_of(s.slots, name)];
        slot.written_inline = true;
        slot.entries.push_back({{}, std::move(value), it.first, it.last});
      }
      continue;
    }
    auto& slot = s.slots[slot_of(s.slots, full[1])];
    slot.written_inline = true;
    slot.entries.push_back({{full.begin() + 2, full.end()}, std::move(it.value), it.first, it.last});
  }
  return s;
}

// A string's decoded text or a raw value as written; arrays and tables
// have none.
std::string text_of(const TomlValue& v) {
  return v.kind == TomlValue::Kind::string || v.kind == TomlValue::Kind::raw ? v.text : "";
}

void apply_codex_entry(const std::vector<std::string>& path, const TomlValue& value, ServerSpec& spec, bool& enabled) {
  if (value.kind == TomlValue::Kind::table) {
    for (const auto& [k, v] : value.members) {
      auto sub = path;
      sub.push_back(k);
      apply_codex_entry(sub, v, spec, enabled);
    }
    return;
  }
  if (path.empty()) return;
  const std::string& head = path[0];
  if (path.size() == 1) {
    if (head == "command") spec.command = text_of(value);
    else if (head == "url") spec.url = text_of(value);
    else if (head == "enabled") enabled = text_of(value) != "false";
    else if (head == "bearer_token_env_var")
      spec.headers.emplace_back("Authorization", "Bearer ${" + text_of(value) + "}");
    else if (head == "args" && value.kind == TomlValue::Kind::array) {
      spec.args.clear();
      for (const auto& el : value.items) spec.args.push_back(text_of(el));
    }
    return;
  }
  if (path.size() != 2) return;
  if (head == "env") spec.env.emplace_back(path[1], text_of(value));
  else if (head == "http_headers") spec.headers.emplace_back(path[1], text_of(value));
  else if (head == "env_http_headers") spec.headers.emplace_back(path[1], "${" + text_of(value) + "}");
}

const CodexServerSlot* find_slot(const Scan& s, std::string_view name) {
  for (const auto& slot : s.slots)
    if (slot.name == name) return &slot;
  return nullptr;
}

std::expected<const CodexServerSlot*, std::string> find_codex_server(const Scan& s, const std::string& name) {
  auto* slot = find_slot(s, name);
  if (!slot) return std::unexpected("~/.codex/config.toml has no server named " + name + " any more.");
  if (slot->written_inline || !slot->header) return std::unexpected(codex_inline_text(name));
  return slot;
}

std::string join(const Lines& lines) {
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
  for (const auto& slot : s->slots) {
    CodexServer c;
    c.name = slot.name;
    for (const auto& e : slot.entries) apply_codex_entry(e.path, e.value, c.spec, c.enabled);
    c.spec.transport = c.spec.command.empty() ? "http" : "stdio";
    c.editable = !slot.written_inline && slot.header.has_value();
    out.push_back(std::move(c));
  }
  return out;
}

std::string toml_key(std::string_view name) {
  bool bare = !name.empty() &&
              std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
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
    if (find_slot(*s, name) || s->array_names.contains(name))
      return std::unexpected(
          Failure(ErrorCode::already_exists, tilde_display(file) + " already has a server named " + name + "."));
    // Servers written as one value or an array of tables cannot take a
    // table of their own after them.
    if (s->servers_not_tables) return std::unexpected(codex_inline_text("mcp_servers"));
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
    auto* slot = TRY(find_codex_server(*s, name));
    size_t header = *slot->header;
    auto& lines = s->lines;
    std::optional<std::pair<size_t, size_t>> entry;
    for (const auto& e : slot->entries)
      if (e.path == std::vector<std::string>{"enabled"} && e.first > header) {
        entry = std::pair(e.first, std::max(e.first, e.last));
        break;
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
    auto* slot = TRY(find_codex_server(*s, name));
    std::set<size_t> drop;
    for (auto [start, end] : slot->blocks) {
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
