#include "features/remote_setup/keys.hpp"

#include <filesystem>
#include <sstream>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote_setup/target.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

constexpr auto kProgramLimit = std::chrono::seconds(30);

// "<user>@<short host name> (Ondrel)".
std::string key_comment() {
  std::string user = text::env_text("USER").value_or("me");
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(5);
  auto r = process::run(process::Command::argv("/bin/hostname", {"-s"}), opts);
  // A run stopped at its limit gives no name, as one that could not start.
  std::string host = r && !r->timed_out ? std::string(text::trim(text::utf8_lossy(r->out))) : std::string();
  return user + "@" + host + " (Ondrel)";
}

// Whether `p` names a file inside `folder`, compared component by component.
bool inside(const fs::path& p, const fs::path& folder) {
  if (p.filename().empty()) return false;
  auto pi = p.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != part) return false;
    ++pi;
  }
  return pi != p.end();
}

}  // namespace

Json SshKeyInfo::to_json() const { return write_record(*this); }

std::expected<SshKeyInfo, Failure> public_key_info(std::string_view given) {
  auto folder = TRY(setup_ssh_dir(false));
  std::string path = expand_home(given);
  if (path.find("..") != std::string::npos || !inside(fs::path(path), folder))
    return std::unexpected(std::string("Only keys in ~/.ssh."));
  while (path.ends_with(".pub")) path.resize(path.size() - 4);
  const std::string pub_path = path + ".pub";
  // A public key is one line; a bound keeps a hostile file from filling memory.
  auto text = read_file(pub_path, 1 << 20);
  // The line is handed on to be pasted on the host, so it is taken only as
  // it stands: a file that is not valid UTF-8 is not read as a key.
  if (!text || !text::is_valid_utf8(*text)) return std::unexpected(pub_path + " is not there.");
  SshKeyInfo info;
  info.path = path;
  info.pub = std::string(text::trim(*text));
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = kProgramLimit;
  auto r = process::run(process::Command::argv(find_program("ssh-keygen"), {"-lf", pub_path}), opts);
  if (r && !r->timed_out) {
    std::istringstream words(text::utf8_lossy(r->out));
    std::string first, second;
    words >> first >> second;
    info.fingerprint = second;
  }
  return info;
}

std::expected<SshKeyInfo, Failure> create_app_key() {
  auto folder = TRY(setup_ssh_dir());
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, ec);
  fs::path path = folder / "id_ed25519";
  if (fs::exists(path, ec)) path = folder / "id_ed25519_ondrel";
  // Anything already at the chosen name, even a dangling link, is never replaced.
  if (fs::exists(fs::symlink_status(path, ec))) return public_key_info(path.string());
  process::RunOptions opts;
  opts.time_limit = kProgramLimit;
  auto r = process::run(process::Command::argv(find_program("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-C",
                                                                            key_comment(), "-f", path.string()}),
                        opts);
  if (!r) return std::unexpected(explain_spawn_failure("ssh-keygen", r.error()).sentence);
  if (r->timed_out) {
    // Nothing was at either name before the run: what a stopped ssh-keygen
    // left there is a half-made key, which would be handed back later.
    fs::remove(path, ec);
    fs::remove(path.string() + ".pub", ec);
    return std::unexpected(std::string("ssh-keygen did not finish within 30 s; no key was made."));
  }
  if (!r->success())
    return std::unexpected("The key could not be made (" + std::string(text::trim(text::utf8_lossy(r->err))) + ")");
  auto info = public_key_info(path.string());
  if (info) info->made = true;
  return info;
}

}  // namespace ondrel
