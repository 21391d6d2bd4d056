/*
 * Sends local files to an SSH host by building one bash script that carries their content as
 * base64, then running it once. The host name and session id are checked before either is used,
 * and each file is checked and read before the script runs. The script ends by printing an "ATT "
 * line with the folder, which parse_att_line reads back to form the returned host paths.
 */
#include "features/chat_files/host_copy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/chat_files/entries.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

namespace {

constexpr const char* kHostFolder = ".local/share/reror-oradod/att/";

// Closes the quote, adds an escaped one and opens it again: it's becomes 'it'\''s'. Everything
// else is literal to the shell inside single quotes.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The id becomes a folder name on the host. With letters, digits and '-' alone it can hold neither
// a slash nor "..", so it stays one component.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-') return false;
  return true;
}

bool valid_stored_name(std::string_view n) {
  if (n.empty() || n.front() == '.') return false;
  for (char c : n)
    if (!text::is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

// Passes over lines that come before the answer, such as a greeting from the host: "hi\nATT
// /home/u/x\r\n" gives "/home/u/x". The first "ATT " line decides; if its path is not absolute,
// later lines are not tried.
std::optional<std::string> parse_att_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ATT ")) {
      std::string rest(text::trim(line.substr(4)));
      if (!rest.empty() && rest.front() == '/') return rest;
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, Failure> copy_files_to_host(const std::string& host, const std::string& id,
                                                                    const std::vector<std::string>& paths) {
  if (!is_valid_host_name(host)) return std::unexpected(std::string("invalid host"));
  if (!valid_session_id(id)) return std::unexpected(std::string("invalid session id"));

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::string stamp = std::to_string(ms < 0 ? 0 : ms);

  // Each file in turn is checked and read, and its content goes straight
  // into the script as base64: the first file that fails is the one named,
  // and nothing is sent before every file has passed.
  std::string script = "set -e\numask 077\nd=\"$HOME\"/" + single_quoted(std::string(kHostFolder) + id) +
                       "\nmkdir -p \"$d\"\nchmod 700 \"$d\"\n";
  std::vector<std::string> stored;
  uint64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const std::string name = file_display_name(path);
    struct stat st{};
    // A NUL ends the path for the system, which would name another file.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
      return std::unexpected(name + ": the file is not there (moved or deleted?).");
    if (!S_ISREG(st.st_mode))
      return std::unexpected(name + " is not a file: a session on " + host + " gets files only.");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kAttachmentMax)
      return std::unexpected(name + " is " + size_mb(size) + ": files up to 20.0 MB can be attached.");
    // Added up from the sizes stat reports before the file is read, so the file that would pass
    // the total is not loaded.
    total += size;
    if (total > kHostAttachTotalMax)
      return std::unexpected("These files are " + size_mb(total) +
                             " together: one message takes up to 60.0 MB. Send them in two messages.");
    auto bytes = read_file(path, kAttachmentMax);
    if (!bytes) return std::unexpected(system_failure(bytes.error(), name + ": " + std::strerror(bytes.error())));
    // All files of one call share the stamp, and the index keeps equal names apart: two files
    // called a.png become "17-0-a.png" and "17-1-a.png".
    const std::string file = stamp + "-" + std::to_string(i) + "-" + safe_file_name(name);
    if (!valid_stored_name(file)) return std::unexpected("invalid attachment name " + file);
    // Decodes into a temporary name and moves it into place afterwards, so a broken transfer
    // leaves no partial file under the final name. The quoted delimiter stops the shell from
    // expanding the content, and its underscore is outside the base64 alphabet, so no data line
    // can end the block early.
    script += "t=$(mktemp \"$d\"/.up-XXXXXXXXXX)\nbase64 -d > \"$t\" <<'CLOUD_EOF' || { rm -f \"$t\"; exit 1; }\n";
    append_base64(script, *bytes);
    script += "\nCLOUD_EOF\nmv -f \"$t\" \"$d\"/" + single_quoted(file) + "\n";
    stored.push_back(file);
  }
  script += "echo \"ATT $d\"\n";

  // One minute plus a second for each 256 KiB: 1 MiB allows 64 seconds, and the full 60 MiB allows
  // 300.
  const auto seconds = std::chrono::seconds(60 + total / 262144);
  auto run = TRY(run_host_bash(host, script, seconds));
  if (run.success) {
    auto folder = parse_att_line(process::utf8_lossy(run.out));
    if (!folder) return std::unexpected("Could not copy the files to " + host + ": no answer from the host.");
    std::vector<std::string> out;
    for (const auto& f : stored) out.push_back(*folder + "/" + f);
    return out;
  }
  // ssh itself exits with 255 when the connection fails, so that code gets an explanation of its
  // own; other codes are shown with the script's error output.
  if (run.exit_code == 255) return std::unexpected(explain_ssh_error(host, run.err));
  return std::unexpected("Could not copy the files to " + host + ": " + std::string(text::trim(run.err)));
}

}  // namespace ondrel
