/*
 * Turns the name of a repair action into a fixed command line and checks the few texts that may
 * vary in one. fix_command_for lets a version through only after parse_version_triple, and
 * pin_file_suffix relies on that when it puts the version into the line. The other checks are
 * independent tests of an identifier's form.
 */
#include "features/companion/setup/companion_actions.hpp"

#include "base/process.hpp"

namespace ondrel {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool parse_version_triple(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.size() > 4) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 3;
}

std::string pin_file_suffix(const std::optional<std::filesystem::path>& data_dir,
                            const std::optional<std::string>& version) {
  // The suffix starts with "&&", so the pin file changes only after the command before it has
  // succeeded.
  if (!data_dir || data_dir->empty()) return {};
  std::string path = (*data_dir / "ondrel-pinned-version").string();
  if (path.find('\n') != std::string::npos) return {};
  std::string quoted = process::shell_quote(path);
  // The version stands here without quotes, so a caller must have checked it with
  // parse_version_triple first.
  if (version) return " && printf '%s\\n' " + *version + " > " + quoted;
  return " && rm -f " + quoted;
}

// An action that matches no case, or a prefix with a bad version behind it, falls through to none,
// so no part of an unknown action reaches the shell.
std::optional<std::string> fix_command_for(std::string_view action,
                                           const std::optional<std::filesystem::path>& data_dir) {
  if (action == "setup-fix") return "ondrel setup --fix";
  if (action == "doctor-fix") return "ondrel doctor --fix";
  if (action == "secrets-off") return "ondrel security secrets off";
  if (action == "proxy-disable") return "ondrel proxy disable";
  if (action == "update-rollback") return "ondrel update --rollback";
  if (action == "update-unpin") return "ondrel update --unpin" + pin_file_suffix(data_dir, std::nullopt);
  constexpr std::string_view kTo = "update-to:", kPin = "update-pin:";
  if (action.starts_with(kTo) && parse_version_triple(action.substr(kTo.size())))
    return "ondrel update " + std::string(action.substr(kTo.size()));
  if (action.starts_with(kPin) && parse_version_triple(action.substr(kPin.size()))) {
    std::string v(action.substr(kPin.size()));
    return "ondrel update --pin " + v + pin_file_suffix(data_dir, v);
  }
  return std::nullopt;
}

bool is_share_request_key(std::string_view key) {
  // The prefix has 4 characters, so a length of 20 leaves exactly 16 for the loop.
  if (key.size() != 20 || !key.starts_with("cns_")) return false;
  for (char c : key.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

bool is_team_id(std::string_view id) {
  // The empty test has to come first, since id[0] is read in the same condition.
  if (id.empty() || id.size() > 64 || !is_lower_or_digit(id[0])) return false;
  for (char c : id)
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace ondrel
