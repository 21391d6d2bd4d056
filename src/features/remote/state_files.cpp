/*
 * Keeps the list of hosts in remote-hosted.txt and decides at the first start whether the build
 * host deserves an entry in the host registry. The seeding reads that same list as one of several
 * traces of earlier use, next to the machine's own hosts, the stored runs and the ssh control
 * socket. The list and the build host's name each have their own lock.
 */
#include "features/remote/state_files.hpp"

#include <algorithm>
#include <mutex>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/machine_hosts.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostedFile = "remote-hosted.txt";

// One read-and-write of remote-hosted.txt at a time.
std::mutex g_hosted_mu;

// Guards g_build_name; the alias and the label are built as copies under it.
std::mutex g_build_mu;
std::string g_build_name = "ondrel-build";

// Follows links, so a link to nothing counts as absent.
bool path_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

// Lines that are no valid host name are skipped, while duplicates stay.
std::vector<std::string> parse_remote_hosted(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines_of(text))
    if (auto t = text::trim(line); is_valid_host_name(t)) out.emplace_back(t);
  return out;
}

// Reads at most 16 MiB (16 shifted left by 20 bits); a failed read answers an empty list, as a
// missing file does.
std::vector<std::string> read_remote_hosted(const fs::path& data_dir) {
  auto bytes = read_file_bounded(data_dir / kHostedFile, 16u << 20);
  if (!bytes || !*bytes) return {};
  return parse_remote_hosted(**bytes);
}

void update_remote_hosted(const fs::path& data_dir, const std::string& alias, bool listed) {
  // Held from the read to the write, or two updates at once could each write back a list without
  // the other's change.
  std::lock_guard lk(g_hosted_mu);
  auto list = read_remote_hosted(data_dir);
  bool present = std::find(list.begin(), list.end(), alias) != list.end();
  if (present == listed) return;
  // Removes every duplicate of the alias, so adding it afterwards leaves exactly one, at the end.
  std::erase(list, alias);
  if (listed) list.push_back(alias);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  std::string text;
  for (const auto& a : list) text += a + "\n";
  AtomicWriteOptions opts;
  opts.mode = 0644;
  (void)write_file_atomic(data_dir / kHostedFile, text, opts);
}

void set_build_host_name(std::string name) {
  std::lock_guard lk(g_build_mu);
  g_build_name = std::move(name);
}

std::string build_host_alias() {
  std::lock_guard lk(g_build_mu);
  return g_build_name + "-vevu";
}

std::string build_host_label() {
  std::lock_guard lk(g_build_mu);
  return g_build_name + "-tamber";
}

bool seed_remote_hosts(const fs::path& data_dir, const std::string& home) {
  if (path_present(data_dir / kRegistryFile)) return false;
  // Taken once, so all checks and the new entry use the same alias even if the name is set
  // meanwhile.
  const std::string alias = build_host_alias();
  auto used = [&] {
    for (const auto& candidate : machine_hosts(home))
      if (text::iequals_ascii(candidate.name, alias)) return true;
    for (const auto& line : read_remote_hosted(data_dir))
      if (line == alias) return true;
    for (const auto& [id, run] : read_host_runs_file(data_dir))
      if (run.alias == alias) return true;
    // A link at the socket's name counts only when it leads to something.
    return path_present(ssh_control_path(data_dir.string(), home, alias));
  };
  // Without a trace of earlier use no file is written, so a later start can still seed.
  if (!used()) return false;
  HostRegistry registry = default_host_registry();
  registry.hosts.push_back(Host{alias, build_host_label(), NoProxy::mark});
  registry.default_host = alias;
  registry.queen_remote = true;
  return save_remote_hosts(data_dir, registry).has_value();
}

}  // namespace ondrel
