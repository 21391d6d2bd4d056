/*
 * Builds the ssh commands for a host alias and tracks the master connection they share.
 * ssh_command joins the program, the optional configuration file and the base options, which name
 * a socket hashed from the alias and placed by the recorded data folder. Checks, forwarded
 * aliases, listeners and the two settings are process-wide, each behind its own mutex, and no
 * mutex is held while ssh or a listener runs. A changed setting reaches only commands built later,
 * so set both before the first one.
 */
#include "features/remote/ssh.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::mutex g_data_mu;
std::string g_data_dir;

std::mutex g_config_mu;
std::optional<std::string> g_config_file;

struct CheckEntry {
  MasterState state;
  std::chrono::steady_clock::time_point at;
};
std::mutex g_check_mu;
std::map<std::string, CheckEntry, std::less<>> g_checks;

std::mutex g_forwarded_mu;
std::set<std::string, std::less<>> g_forwarded;

// b has to lie between 1 and 63, since a shift by 64 is undefined; the rounds use 13 to 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

bool has_unicode_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- lookup

std::string find_program(std::string_view name) {
  // PATH unset or not UTF-8: no folders to search, only the fallback.
  std::optional<std::string> path_var = text::env_text("PATH");
  const std::string path = path_var.value_or("");
  size_t start = 0;
  // The <= lets a trailing colon or an empty PATH yield one last empty entry: for "/bin:" the
  // folders tried are /bin and then the root.
  while (path_var && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Entries written with blanks, in quotes or with a trailing slash name
    // the same folder; one that is left empty names the root.
    std::string_view folder = text::trim(std::string_view(path.data() + start, end - start));
    while (!folder.empty() && folder.front() == '"') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '"') folder.remove_suffix(1);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    std::string candidate = std::string(folder) + "/" + std::string(name);
    // A relative entry such as bin gives bin/ssh and is passed over, so the result does not depend
    // on the working directory.
    if (candidate.front() == '/') {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return "/usr/bin/" + std::string(name);
}

const std::string& ssh_program() {
  static const std::string program = find_program("ssh");
  return program;
}

// ---------------------------------------------------------------- settings

void set_remote_data_dir(const fs::path& path) {
  std::lock_guard lk(g_data_mu);
  g_data_dir = path.string();
}

std::string remote_data_dir() {
  std::lock_guard lk(g_data_mu);
  return g_data_dir;
}

void set_ssh_config_file(std::optional<std::string> path) {
  std::lock_guard lk(g_config_mu);
  g_config_file = std::move(path);
}

std::optional<std::string> ssh_config_file() {
  std::lock_guard lk(g_config_mu);
  return g_config_file;
}

// ---------------------------------------------------------------- sockets

uint64_t siphash13_zero(std::string_view bytes) {
  SipState s;
  const size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The top byte holds the length and the lower seven the leftover bytes, lowest first. The three
  // bytes 61 62 ff (alias "ab" with its end byte) give 0x0300000000ff6261.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(p[i + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string ssh_control_name(std::string_view alias) {
  std::string bytes(alias);
  // The extra byte is part of the hash input; without it the socket names would change and masters
  // already running would not be found.
  bytes.push_back(static_cast<char>(0xff));
  char buf[16];
  std::snprintf(buf, sizeof buf, "cm-%08x", static_cast<uint32_t>(siphash13_zero(bytes)));
  return buf;
}

fs::path ssh_control_path(const std::string& data_dir, const std::string& home, std::string_view alias) {
  std::string name = ssh_control_name(alias);
  if (!data_dir.empty()) {
    fs::path folder = fs::path(data_dir) / "ssh";
    std::string shown = process::utf8_lossy(folder.string());
    // The name has 11 bytes, so a folder of up to 71 bytes passes (71 + 11 + 18 = 100). A longer
    // one gives way to the home folder, because the platform allows only short socket paths.
    if (!has_unicode_space(shown) && folder.string().size() + name.size() + 18 <= 100) return folder / name;
  }
  return fs::path(home) / ".ssh/cloud-cm" / name;
}

fs::path ensure_ssh_control_dir(std::string_view alias) {
  std::string home = text::env_text("HOME").value_or("");
  fs::path path = ssh_control_path(remote_data_dir(), home, alias);
  // Made private through the open folder, also when a link stands in its
  // place (the folder it points to, when it is this account's); a folder its
  // owner cannot read is made private by its name.
  if (fs::path folder = path.parent_path(); !folder.empty())
    if (!open_private_folder(folder, true)) (void)create_private_dir(folder);
  return path;
}

// ssh keeps the first value it gets for an option, so an -o that a caller appends later does not
// override one of these. Building the list also prepares the socket folder on disk.
std::vector<std::string> ssh_base_args(std::string_view alias) {
  fs::path control = ensure_ssh_control_dir(alias);
  return {"-o", "BatchMode=yes",           "-o", "StrictHostKeyChecking=yes",
          "-o", "ControlMaster=auto",      "-o", "ControlPath=" + process::utf8_lossy(control.string()),
          "-o", "ControlPersist=10m",      "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=3",   "-o", "ConnectTimeout=10",
          "-o", "ExitOnForwardFailure=no", "-a", "-x"};
}

process::Command ssh_command(std::string_view alias) {
  std::vector<std::string> args;
  if (auto config = ssh_config_file()) args = {"-F", *config};
  for (auto& a : ssh_base_args(alias)) args.push_back(std::move(a));
  return process::Command::argv(ssh_program(), std::move(args));
}

// ---------------------------------------------------------------- masters

std::optional<uint32_t> master_pid_from_check(std::string_view err) {
  // For "Master running (pid=4321)" the five characters "(pid=" are skipped and 4321 is read up to
  // the bracket. 0 and 1 are refused, as they do not name an ordinary process.
  size_t at = err.find("(pid=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = err.substr(at + 5);
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto pid = parse_unsigned<uint32_t>(rest.substr(0, close));
  if (!pid || *pid <= 1) return std::nullopt;
  return pid;
}

MasterState ssh_master_check(std::string_view alias) {
  {
    // The lock covers only the lookup, because the check below may take up to 30 seconds. Two
    // threads that both miss may each run ssh, and the answer stored last stays in the map.
    std::lock_guard lk(g_check_mu);
    auto it = g_checks.find(alias);
    if (it != g_checks.end() && std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(5))
      return it->second.state;
  }
  auto cmd = ssh_command(alias);
  cmd.args.insert(cmd.args.end(), {"-O", "check", std::string(alias)});
  process::RunOptions opts;
  opts.time_limit = std::chrono::seconds(30);
  MasterState state;
  auto run = process::run(cmd, opts);
  // A failure, a timeout or an unreadable pid leaves state as not alive with pid 0, and that
  // answer is cached too.
  if (run && !run->timed_out && run->status.success()) {
    if (auto pid = master_pid_from_check(process::utf8_lossy(run->err))) state = {true, *pid};
  }
  std::lock_guard lk(g_check_mu);
  g_checks[std::string(alias)] = {state, std::chrono::steady_clock::now()};
  return state;
}

void forget_master_check(std::string_view alias) {
  std::lock_guard lk(g_check_mu);
  if (auto it = g_checks.find(alias); it != g_checks.end()) g_checks.erase(it);
}

void add_forwarded_host(const std::string& alias) {
  std::lock_guard lk(g_forwarded_mu);
  g_forwarded.insert(alias);
}

void remove_forwarded_host(const std::string& alias) {
  std::lock_guard lk(g_forwarded_mu);
  g_forwarded.erase(alias);
}

bool is_forwarded_host(const std::string& alias) {
  std::lock_guard lk(g_forwarded_mu);
  return g_forwarded.contains(alias);
}

std::optional<std::string> host_for_master_pid(uint32_t pid) {
  std::vector<std::string> aliases;
  {
    // Works on a copy, since each check below may run ssh and would otherwise block whoever adds
    // or removes an alias.
    std::lock_guard lk(g_forwarded_mu);
    aliases.assign(g_forwarded.begin(), g_forwarded.end());
  }
  for (const auto& alias : aliases) {
    MasterState m = ssh_master_check(alias);
    if (m.alive && m.pid == pid) return alias;
  }
  return std::nullopt;
}

namespace {

std::mutex g_close_listeners_mu;
std::vector<std::function<void(const std::string&)>> g_close_listeners;

void notify_host_connection_closed(const std::string& alias) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lk(g_close_listeners_mu);
    // Copied so that a listener can register another one without locking the mutex twice; the new
    // one is first called at the next close.
    listeners = g_close_listeners;
  }
  for (const auto& listener : listeners) listener(alias);
}

}  // namespace

// Nothing here removes a listener, so whatever it captures has to stay valid for as long as
// connections can be closed.
void on_host_connection_closed(std::function<void(const std::string&)> listener) {
  std::lock_guard lk(g_close_listeners_mu);
  g_close_listeners.push_back(std::move(listener));
}

void close_host_master(const std::string& alias) {
  if (!is_valid_host_name(alias)) return;
  // Listeners run on the calling thread, before ssh is told to end the master, so they can let go
  // of the connection first.
  notify_host_connection_closed(alias);
  forget_master_check(alias);
  auto cmd = ssh_command(alias);
  cmd.args.insert(cmd.args.end(), {"-O", "exit", alias});
  // wait collects the child, and the alias stays marked as forwarded until ssh has finished. The
  // exit status is ignored, so a master that was already gone is no error.
  if (auto child = process::spawn(cmd, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null)) child->wait();
  remove_forwarded_host(alias);
}

}  // namespace ondrel
