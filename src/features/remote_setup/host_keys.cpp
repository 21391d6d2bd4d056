/*
 * Scans a host's public keys with ssh-keyscan, has ssh-keygen name the fingerprint of each, and
 * later appends one confirmed key to known_hosts. scan_host_keys keeps its result in a map in
 * memory, guarded by a mutex and keyed by the target; trust_host_key reads that entry, so it fails
 * until a scan of the same target has succeeded in this process. The caller hands back only a
 * fingerprint, and the line that is written comes from the stored scan. A successful write drops
 * the entry, so trusting again needs a new scan.
 */
#include "features/remote_setup/host_keys.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/ssh_config_write.hpp"
#include "features/remote_setup/ssh_settings.hpp"
#include "features/remote_setup/target.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

// Held for each access to g_scans. Lookups hand out copies, so no reference into the map outlives
// the lock.
std::mutex g_scans_mu;
std::map<std::string, std::vector<ScannedKey>> g_scans;

std::vector<std::string> text_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string decoded = text::utf8_lossy(bytes);
  std::istringstream in(decoded);
  for (std::string line; std::getline(in, line);) {
    // getline takes off only the line feed, so a CRLF line would otherwise carry its carriage
    // return along into known_hosts.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Scan and trust both build the key here from the parsed target, so they meet on the same entry
// only when both inputs parse to the same dest.
std::string scan_key(const SetupTarget& t) { return "local:" + t.dest; }

}  // namespace

Json ScannedKey::to_json() const { return write_record(*this); }

void store_host_key_scan(const std::string& key, std::vector<ScannedKey> keys) {
  std::lock_guard lk(g_scans_mu);
  // A new scan replaces the whole list, so a fingerprint that only an older scan showed can no
  // longer be picked.
  g_scans[key] = std::move(keys);
}

std::optional<std::vector<ScannedKey>> stored_host_key_scan(const std::string& key) {
  std::lock_guard lk(g_scans_mu);
  auto it = g_scans.find(key);
  if (it == g_scans.end()) return std::nullopt;
  return it->second;
}

void forget_host_key_scan(const std::string& key) {
  std::lock_guard lk(g_scans_mu);
  g_scans.erase(key);
}

std::expected<std::optional<ScannedKey>, std::string> fingerprint_key_line(const std::string& line,
                                                                           const std::string& resolved_host) {
  process::RunOptions opts;
  // The file name "-" makes ssh-keygen read the line from standard input, so no temporary file is
  // needed.
  opts.input = line + "\n";
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(10);
  auto r = process::run(process::Command::argv(find_program("ssh-keygen"), {"-lf", "-"}), opts);
  // A run stopped at its limit would drop a key the host did show.
  if (r && r->timed_out) return std::unexpected(std::string("ssh-keygen did not finish within 10 s."));
  // A failed start or cut output counts as no key here, and the scan goes on with its next line.
  if (!r || r->out_truncated) return std::optional<ScannedKey>();
  auto read = read_keygen_fingerprint(text::utf8_lossy(r->out));
  if (!read) return std::optional<ScannedKey>();
  return ScannedKey{line, read->second, read->first, forge_for_key(resolved_host, read->first)};
}

std::optional<std::pair<std::string, std::string>> read_keygen_fingerprint(std::string_view out) {
  std::optional<std::pair<std::string, std::string>> found;
  int results = 0;
  for (const auto& line : text_lines(out)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(std::move(s));
    // In "256 SHA256:abc my host (ED25519)" the fingerprint is the second word. The key's comment
    // may hold several words, so the kind is taken from the end and stripped of its brackets.
    if (w.size() < 2 || !w[1].starts_with("SHA256:")) continue;
    ++results;
    std::string kind = w.back();
    while (!kind.empty() && (kind.front() == '(' || kind.front() == ')')) kind.erase(0, 1);
    while (!kind.empty() && (kind.back() == '(' || kind.back() == ')')) kind.pop_back();
    found.emplace(w[1], std::move(kind));
  }
  // With two results, found holds the last one, but which key was meant is unclear, so neither is
  // given.
  if (results != 1) return std::nullopt;
  return found;
}

std::expected<std::string, std::string> pick_scanned_key(const std::vector<ScannedKey>& keys,
                                                         std::string_view fingerprint) {
  const ScannedKey* match = nullptr;
  // Counting goes on past the first match, so that a fingerprint held by two entries is refused
  // rather than settled by order.
  int matches = 0;
  for (const auto& k : keys)
    if (k.fingerprint == fingerprint) {
      match = &k;
      ++matches;
    }
  if (matches == 0) return std::unexpected(std::string("That fingerprint is not the one scanned. Scan again."));
  if (matches > 1) return std::unexpected(std::string("The scan named that key twice; nothing was written."));
  return match->line;
}

std::expected<std::vector<ScannedKey>, std::string> scan_host_keys(std::string_view typed) {
  auto target = TRY(parse_setup_target(typed));
  SshResolved resolved = TRY(ssh_config_check(target));
  // The ssh configuration may map the typed name to another one, so the resolved name is checked
  // before it becomes an argument of ssh-keyscan.
  if (!host_name_ok(resolved.hostname)) return std::unexpected(std::string("The host name is not usable."));
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(30);
  auto r = process::run(process::Command::argv(find_program("ssh-keyscan"),
                                               {"-T", "8", "-p", std::to_string(resolved.port), "-t",
                                                "ed25519,ecdsa,rsa", resolved.hostname}),
                        opts);
  if (!r) return std::unexpected(explain_spawn_failure("ssh-keyscan", r.error()).sentence);
  // A scan stopped at its limit, or cut for its size, would answer only the
  // keys printed so far, as if they were all the host has.
  if (r->timed_out) return std::unexpected(std::string("ssh-keyscan did not finish within 30 s."));
  if (r->out_truncated)
    return std::unexpected(std::string("ssh-keyscan printed more than the app reads; no key was taken."));
  std::vector<ScannedKey> keys;
  for (const auto& line : text_lines(r->out)) {
    if (line.starts_with('#') || text::trim(line).empty()) continue;
    // A line without a usable key is skipped, but a timeout of ssh-keygen ends the whole scan
    // through TRY.
    auto key = TRY(fingerprint_key_line(line, resolved.hostname));
    if (key) keys.push_back(std::move(*key));
  }
  // This and the earlier error returns come before the store, so a failed scan leaves the previous
  // entry for the target in place.
  if (keys.empty()) return std::unexpected(target.host + " did not show its host key.");
  store_host_key_scan(scan_key(target), keys);
  return keys;
}

std::expected<void, Failure> trust_host_key(std::string_view typed, std::string_view fingerprint) {
  auto target = TRY(parse_setup_target(typed));
  auto stored = stored_host_key_scan(scan_key(target));
  if (!stored) return std::unexpected(std::string("Scan the host key first."));
  auto line = TRY(pick_scanned_key(*stored, fingerprint));
  auto ssh_dir = TRY(setup_ssh_dir());
  // Links are followed first, so that reading and writing both act on the file a linked
  // known_hosts points to.
  fs::path real = resolve_symlink_chain(ssh_dir / "known_hosts");
  auto existing = TRY(read_ssh_file(real));
  // Tells an absent file from an empty one, since old is empty in both cases.
  const bool existed = existing.has_value();
  std::string old = existed ? std::move(*existing) : std::string();
  std::string content = old;
  // Without this line feed the key would be joined to an unfinished last line, spoiling both
  // entries.
  if (!content.empty() && !content.ends_with('\n')) content += '\n';
  content += line + "\n";
  TRY(ssh_config_write_with_backup(real, content, existed));
  // Reached only after the write succeeded; after a failed one the scan stays, and the same
  // fingerprint can be tried again.
  forget_host_key_scan(scan_key(target));
  return {};
}

}  // namespace ondrel
