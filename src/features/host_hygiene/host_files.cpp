#include "features/host_hygiene/host_files.hpp"

#include <chrono>
#include <cstdio>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/runner.hpp"

namespace ondrel::host_hygiene {

namespace {

bool name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

// The name in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string joined_ids(const std::vector<std::string>& ids, bool (*keep)(std::string_view)) {
  std::string out;
  for (const auto& id : ids) {
    if (!keep(id)) continue;
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

std::string single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::expected<std::string, std::string> host_write_script(std::string_view folder, const HostFileList& files) {
  for (const auto& [name, content] : files)
    if (!name_ok(name)) return std::unexpected("invalid remote file name " + debug_quoted(name));
  const std::string F = single_quote(folder);
  std::string s = "set -e\numask 077\nmkdir -p " + F + "\nchmod 700 " + F + "\n";
  for (const auto& [name, content] : files) {
    const std::string base = std::string(folder) + "/" + name;
    s += "t=$(mktemp " + single_quote(base + ".cloud-") + "$$-XXXXXXXXXX)\n";
    s += "base64 -d > \"$t\" <<'CLOUD_EOF' || { rm -f \"$t\"; exit 1; }\n";
    s += encode_base64(content) + "\n";
    s += "CLOUD_EOF\n";
    s += "mv -f \"$t\" " + single_quote(base) + "\n";
  }
  return s;
}

std::expected<void, std::string> host_write_file_b64(const std::string& host, std::string_view folder,
                                                     const HostFileList& files) {
  auto script = TRY(host_write_script(folder, files));
  auto ran = TRY(sentence_only(run_host_bash(host, script, std::chrono::seconds(30))));
  if (ran.success) return {};
  if (ran.exit_code == 255) return std::unexpected(explain_ssh_error(host, text::trim(ran.err)));
  return std::unexpected(host + ": could not write the session's files (" + std::string(text::trim(ran.err)) + ")");
}

}  // namespace ondrel::host_hygiene
