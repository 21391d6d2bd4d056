#include "features/remote_setup/alias.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/ssh_config_write.hpp"
#include "features/remote_setup/ssh_settings.hpp"
#include "features/remote_setup/target.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The first setting "ssh -G" reports differently from the request.
std::optional<std::string> first_difference(const AliasRequest& r, const SshResolved& got) {
  if (!text::iequals_ascii(got.hostname, r.host))
    return "HostName comes out as " + got.hostname + " (not " + r.host + ")";
  if (got.user != r.user) return "User comes out as " + got.user + " (not " + r.user + ")";
  if (got.port != r.port)
    return "Port comes out as " + std::to_string(got.port) + " (not " + std::to_string(r.port) + ")";
  if (r.identity && !r.identity->empty()) {
    std::string wanted = expand_home(*r.identity);
    if (std::find(got.identity_files.begin(), got.identity_files.end(), wanted) == got.identity_files.end())
      return "the key " + *r.identity + " is not used";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> ssh_alias_block(const AliasRequest& r) {
  if (!ascii_name_ok(r.name, 128, "._-"))
    return std::unexpected(std::string("The alias may hold letters, digits, dots, dashes and underscores."));
  if (!host_name_ok(r.host) || !ascii_name_ok(r.user, 32, "._-") || r.port == 0)
    return std::unexpected(std::string("Host, user or port is not usable."));
  std::string b = "# Added by Ondrel\nHost " + r.name + "\n    HostName " + r.host + "\n    User " + r.user + "\n";
  if (r.port != 22) b += "    Port " + std::to_string(r.port) + "\n";
  if (r.identity && !r.identity->empty()) {
    std::string key = *r.identity;
    if (auto home = setup_home_dir(); home && !home->empty()) key = replace_all(key, *home, "~");
    if (text::has_space_or_control(key)) return std::unexpected(std::string("The key path has spaces."));
    b += "    IdentityFile " + key + "\n    IdentitiesOnly yes\n";
  }
  b += "    ServerAliveInterval 15\n";
  return b;
}

std::expected<std::string, Failure> host_ssh_alias_write(const AliasRequest& r) {
  auto block = TRY(ssh_alias_block(r));
  // One writer at a time: two set-ups that each read the file and append
  // their block would otherwise lose one of the two blocks.
  static std::mutex writing;
  std::lock_guard one_at_a_time(writing);
  auto aliases = configured_host_aliases();
  if (std::find(aliases.begin(), aliases.end(), r.name) != aliases.end())
    return std::unexpected("“" + r.name + "” is already an alias in ~/.ssh/config.");
  auto folder = TRY(setup_ssh_dir());
  // The file being edited is the one ssh reads: the configuration file the
  // application was told to use, else ~/.ssh/config.
  fs::path path = resolve_symlink_chain(ssh_config_file().value_or((folder / "config").string()));
  // A file that cannot be read is refused with its read error, before
  // anything is changed: its lines must never be lost.
  auto existing = TRY(read_ssh_file(path));
  const bool existed = existing.has_value();
  std::string old = existed ? std::move(*existing) : std::string();
  std::string sep = old.empty() || old.ends_with("\n\n") ? "" : old.ends_with('\n') ? "\n" : "\n\n";
  auto written = TRY(ssh_config_write_with_backup(path, old + sep + block, existed));
  // An "ssh -G" that cannot be started gives empty settings, which differ
  // from the block and undo it; one stopped at its limit undoes it too and
  // says so.
  auto out = ssh_dash_g(r.name, std::nullopt);
  std::optional<std::string> difference;
  if (out) difference = first_difference(r, read_ssh_settings(*out));
  if (out && !difference) return r.name;
  bool undone = false;
  std::error_code ec;
  if (!existed) undone = fs::remove(path, ec) && !ec;
  else undone = ssh_config_write_with_backup(path, old, false).has_value();
  std::string outcome = undone    ? "~/.ssh/config is as it was"
                        : written ? "put " + written->string() + " back by hand"
                                  : "remove the new lines by hand";
  if (!out) {
    std::string why = out.error();
    if (why.ends_with('.')) why.pop_back();
    return std::unexpected(why + "; nothing was kept (" + outcome + ").");
  }
  return std::unexpected("An earlier Host * or Match in ~/.ssh/config overrides the new alias: " + *difference +
                         ". Nothing was kept (" + outcome +
                         "). Put the lines at the top of the file yourself, or "
                         "connect with user@host.");
}

}  // namespace ondrel
