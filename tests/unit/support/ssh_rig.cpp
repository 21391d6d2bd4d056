/*
 * Runs a private OpenSSH server for the tests of one process and points the remote code at it. The
 * first SshRig::get() makes keys, picks a user, takes ports, starts the server and writes the
 * client's configuration, in that order, since later steps use what earlier ones left. The outcome
 * is kept in file-wide state behind one mutex, so later calls reuse the rig or report the same
 * reason for its absence. A GoogleTest environment takes the rig down after the last test.
 */
#include "support/ssh_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "features/remote/ssh.hpp"
#include "support/eventually.hpp"

namespace ondrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRigUser = "ondrel-rig";
constexpr const char* kSshd = "/usr/sbin/sshd";

// Guards the three variables below. get() holds it through the whole start, so a second thread
// waits for the finished rig instead of starting another.
std::mutex g_mu;
std::unique_ptr<SshRig> g_rig;
// Set before the first start and never cleared: a failed start is not repeated for every test, and
// get() answers nullptr once TearDown has run.
bool g_tried = false;
std::string g_why;

bool write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the check, so that an error while flushing the buffer counts as a failed write
  // too.
  f.close();
  if (!f) return false;
  std::error_code ec;
  fs::permissions(p, mode, ec);
  return !ec;
}

// Runs a program; the error is its output when it fails.
std::expected<std::string, std::string> run(const std::string& program, std::vector<std::string> args) {
  process::RunOptions opts;
  opts.time_limit = std::chrono::seconds(30);
  auto r = process::run(process::Command::argv(program, std::move(args)), opts);
  if (!r) return std::unexpected(program + ": " + r.error().sentence);
  if (!r->success()) return std::unexpected(program + " failed: " + r->err + r->out);
  return r->out;
}

// A port that was free a moment ago (the socket is closed again).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  // The zeroed sin_port asks the kernel to choose a port, and getsockname reads the choice back.
  // If either call fails, the answer stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A listening socket that is never accepted from: connections complete and
// then hear nothing.
int silent_listener(int& port) {
  // Close-on-exec keeps the descriptor out of programs started later, which could otherwise hold
  // the port after stop() closes it here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The backlog bounds how many connections can complete. With no accept(), one that its client
  // has closed still keeps its place in the queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A socket bound to a port and never listening, held for the rig's life:
// connections there are refused, and no other program can take the port
// meanwhile (a port only free a moment ago may listen for another test by
// the time it is tried).
int refusing_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// True once a TCP connection completes. No SSH data is exchanged, so this shows that something
// listens, not that a login works.
bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `n` counts hex digits, not bytes: 6 gives 24 random bits.
std::string random_hex(size_t n) {
  std::random_device rd;
  std::string s;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

// The key text of a ".pub" file ("type base64"), without its comment.
std::string public_key(const fs::path& pub) {
  // "ssh-ed25519 KEY ondrel-rig" becomes "ssh-ed25519 KEY", the form a known_hosts line needs
  // after its host name. An unreadable file gives a lone space.
  std::istringstream in(read_text(pub));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

// One Host section; `names` may hold several aliases separated by spaces. The identity options
// keep ssh from offering keys of the person's agent. HostKeyAlias makes ssh look up the host key
// under `key_alias` instead of the address and port, as the port differs from run to run.
std::string host_block(const std::string& names, const std::string& host, int port, const std::string& user,
                       const fs::path& key, const std::string& key_alias, const fs::path& known) {
  std::ostringstream b;
  b << "Host " << names << "\n"
    << "  HostName " << host << "\n"
    << "  Port " << port << "\n"
    << "  User " << user << "\n"
    << "  IdentityFile " << key.string() << "\n"
    << "  IdentitiesOnly yes\n"
    << "  IdentityAgent none\n"
    << "  UserKnownHostsFile " << known.string() << "\n"
    << "  GlobalKnownHostsFile /dev/null\n"
    << "  HostKeyAlias " << key_alias << "\n"
    << "  UpdateHostKeys no\n"
    << "  CheckHostIP no\n\n";
  return b.str();
}

// SshRig declares no destructor, so stop() has to come before the reset: dropping the object alone
// would leave the two held sockets open.
class RigEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lk(g_mu);
    if (g_rig) g_rig->stop();
    g_rig.reset();
  }
};

// Registered during static initialisation, so no test has to do it. GoogleTest owns and deletes
// the object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

}  // namespace

SshRig* SshRig::get(std::string* why) {
  std::lock_guard lk(g_mu);
  if (!g_tried) {
    g_tried = true;
    auto rig = std::make_unique<SshRig>();
    if (rig->start(g_why)) {
      g_rig = std::move(rig);
    } else {
      // A failed start can leave a folder, open sockets or a running server behind.
      rig->stop();
    }
  }
  if (!g_rig) {
    if (why) *why = g_why;
    return nullptr;
  }
  // Repeated on each successful call, so settings changed by one test do not reach the next one
  // that asks for the rig.
  g_rig->use();
  return g_rig.get();
}

void SshRig::use() const {
  set_remote_data_dir(data_);
  set_ssh_config_file(config_.string());
}

SshConfigFor::SshConfigFor(const std::string& file) { set_ssh_config_file(file); }

// get() starts the rig here if nobody has asked for it yet. Scopes do not stack: the end of an
// inner one brings back the rig's file, not the outer scope's.
SshConfigFor::~SshConfigFor() {
  if (auto* rig = SshRig::get()) rig->use();
  else set_ssh_config_file(std::nullopt);
}

// Needs user_, home_ and tmux_dir_ set and their folders made, but no running server. A script
// that exits with an error marks the test as failed without ending it, and its output is still
// returned.
std::string SshRig::host_bash(const std::string& script) const {
  // runuser sets the account's own HOME; env puts the rig's back.
  process::Command cmd = as_root_
                             ? process::Command::argv("runuser", {"-u", user_, "--", "env", "HOME=" + home_,
                                                                  "TMUX_TMPDIR=" + tmux_dir_, "bash", "-c", script})
                             : process::Command::argv("bash", {"-c", script});
  cmd.env("HOME", home_).env("TMUX_TMPDIR", tmux_dir_).in(home_);
  process::RunOptions opts;
  opts.time_limit = std::chrono::seconds(60);
  auto r = process::run(cmd, opts);
  if (!r) {
    ADD_FAILURE() << "host script could not start: " << r.error();
    return {};
  }
  if (!r->success()) ADD_FAILURE() << "host script failed: " << script << "\n" << r->err;
  return r->out;
}

// Answers false with `why` filled at the first step that fails, and leaves the cleaning up to
// get(), which calls stop().
bool SshRig::start(std::string& why) {
  if (!fs::exists(kSshd)) {
    why = std::string(kSshd) + " is not installed (openssh-server)";
    return false;
  }
  box_.emplace();
  root_ = box_->root;
  // The test user (another account when running as root) must reach its home.
  fs::permissions(root_, fs::perms(0755));
  data_ = root_ / "data";
  fs::create_directories(data_);
  config_ = root_ / "ssh_config";

  // The server is told of host_key, ecdsa_host_key and rsa_host_key. other_host_key goes into
  // known_hosts alone, to look like a changed host, and wrong_key is left out of authorized_keys.
  const std::pair<const char*, const char*> keys[] = {{"host_key", "ed25519"},     {"other_host_key", "ed25519"},
                                                      {"client_key", "ed25519"},   {"wrong_key", "ed25519"},
                                                      {"ecdsa_host_key", "ecdsa"}, {"rsa_host_key", "rsa"}};
  for (const auto& [name, type] : keys) {
    auto k = run("ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "ondrel-rig", "-f", (root_ / name).string()});
    if (!k) {
      why = k.error();
      return false;
    }
  }

  // A server run by an ordinary user can log in that user only, so a separate account needs root.
  // Root itself cannot be the test user: the configuration below forbids its login.
  as_root_ = ::geteuid() == 0;
  if (as_root_) {
    user_ = kRigUser;
    // Test programs running side by side may add the account at the same moment; the loser finds
    // it on its next look. The pauses add up to at most two seconds (20 times 100 ms).
    for (int attempt = 0; attempt < 20 && !::getpwnam(kRigUser); ++attempt) {
      // A locked password ("!") would make the server refuse the account.
      auto added = run("useradd", {"-m", "-s", "/bin/bash", "-p", "*", kRigUser});
      if (!added && !::getpwnam(kRigUser)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    struct passwd* pw = ::getpwnam(kRigUser);
    if (!pw) {
      why = "the test user " + std::string(kRigUser) + " could not be created";
      return false;
    }
    // The account's own home must exist (the server changes into it);
    // the rig's home is a private folder named by HOME.
    std::error_code ec;
    if (!fs::is_directory(pw->pw_dir, ec)) {
      fs::create_directories(pw->pw_dir, ec);
      (void)run("chown", {user_ + ":", pw->pw_dir});
    }
    // On Debian-like systems sshd run as root needs this folder for privilege separation and does
    // not start without it.
    fs::create_directories("/run/sshd", ec);
  } else {
    struct passwd* pw = ::getpwuid(::getuid());
    if (!pw) {
      why = "the current user has no name";
      return false;
    }
    user_ = pw->pw_name;
  }
  home_ = (root_ / "home").string();
  fs::create_directories(home_);
  // Root has just made the folder, so it is handed to the test user; the trailing colon gives it
  // the user's login group as well.
  if (as_root_) (void)run("chown", {user_ + ":", home_});
  // Must follow the creation, since canonical() throws for a path that does not exist.
  home_ = fs::canonical(home_).string();
  // Each rig's host has its own tmux servers: tests running side by side
  // would otherwise share "tmux -L cloud" and end each other's sessions.
  tmux_dir_ = (root_ / "tmux").string();
  fs::create_directories(tmux_dir_);
  fs::permissions(tmux_dir_, fs::perms(0700));
  if (as_root_) (void)run("chown", {user_ + ":", tmux_dir_});
  // Relative to the home folder, for example "src/rig-4711-a3f09c" for process 4711.
  scratch_ = "src/rig-" + std::to_string(::getpid()) + "-" + random_hex(6);
  host_bash("mkdir -p ~/" + scratch_);

  // sshd reads this file with the rights of the account that logs in, so it must be readable by
  // others when root wrote it.
  write_file(root_ / "authorized_keys", read_text(root_ / "client_key.pub"), fs::perms(0644));

  // These four ports are released again for sshd to bind. The refused and silent ones stay held by
  // this process through their descriptors.
  int port = port_ = free_port();
  two_factor_port_ = free_port();
  password_port_ = free_port();
  ten_sessions_port_ = free_port();
  int refused = -1;
  refused_fd_ = refusing_socket(refused);
  int silent_port = -1;
  silent_fd_ = silent_listener(silent_port);
  if (port < 0 || two_factor_port_ < 0 || password_port_ < 0 || ten_sessions_port_ < 0 || refused_fd_ < 0 ||
      silent_fd_ < 0) {
    why = "no free ports on 127.0.0.1";
    return false;
  }

  std::ostringstream conf;
  // StrictModes would reject authorized_keys when a folder above it is writable by others, as
  // temporary folders usually are. The session and startup limits are above sshd's defaults, so
  // that many connections at once are not turned away.
  conf << "Port " << port << "\nPort " << two_factor_port_ << "\nPort " << password_port_ << "\nPort "
       << ten_sessions_port_ << "\n"
       << "ListenAddress 127.0.0.1\n"
       << "HostKey " << (root_ / "host_key").string() << "\n"
       << "HostKey " << (root_ / "ecdsa_host_key").string() << "\n"
       << "HostKey " << (root_ / "rsa_host_key").string() << "\n"
       << "PidFile " << (root_ / "sshd.pid").string() << "\n"
       << "AuthorizedKeysFile " << (root_ / "authorized_keys").string() << "\n"
       << "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
       << "UsePAM no\nStrictModes no\nPermitRootLogin no\nAllowUsers " << user_ << "\n"
       << "X11Forwarding no\nAllowAgentForwarding no\nPrintMotd no\nPrintLastLog no\n"
       << "MaxSessions 64\nMaxStartups 64\nLogLevel ERROR\n";
  // Replaces the HOME that sshd takes from the account. It has to stand before the first Match
  // line, or it would apply to that block alone.
  conf << "SetEnv HOME=" << home_ << " TMUX_TMPDIR=" << tmux_dir_ << "\n";
  // The other login methods, each on a port of its own (Match blocks last).
  conf << "Match LocalPort " << two_factor_port_ << "\n"
       << "  PasswordAuthentication yes\n  AuthenticationMethods publickey,password\n"
       << "Match LocalPort " << password_port_ << "\n"
       << "  PasswordAuthentication yes\n  AuthenticationMethods password\n"
       << "Match LocalPort " << ten_sessions_port_ << "\n"
       << "  MaxSessions 10\n";
  fs::path sshd_config = root_ / "sshd_config";
  write_file(sshd_config, conf.str(), fs::perms(0600));
  // Checks the configuration and host keys without serving, so a mistake is reported in sshd's own
  // words before anything is started.
  if (auto t = run(kSshd, {"-t", "-f", sshd_config.string()}); !t) {
    why = t.error();
    return false;
  }
  fs::path log = root_ / "sshd.log";
  // "exec" puts sshd in the shell's place, so the child's pid is the server's own, which stop()
  // relies on to find the connections. -D keeps it from detaching, and -e sends its log to
  // standard error, thus into sshd.log.
  auto child = process::spawn(process::Command::shell("exec " + std::string(kSshd) + " -D -e -f " +
                                                      process::shell_quote(sshd_config.string()) + " 2>>" +
                                                      process::shell_quote(log.string())),
                              process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  if (!child) {
    why = "sshd: " + child.error().sentence;
    return false;
  }
  sshd_ = std::move(*child);
  bool ended = false;
  const bool answers = ondrel::testing::eventually(
      [&] {
        if (port_answers(port)) return true;
        auto state = sshd_->try_wait();
        // An ended server, or one whose state cannot be read, also stops the waiting, rather than
        // using up the ten seconds. `ended` then tells this case from a port that answers.
        return ended = !state || *state;
      },
      std::chrono::seconds(10));
  if (!answers || ended) {
    why = "sshd did not start: " + read_text(log);
    return false;
  }

  fs::path known = root_ / "known_hosts";
  // The names are HostKeyAlias values, not addresses. "ondrel-rig-unknown" has no line here, which
  // is what makes the host of kUnknownKey unknown.
  write_file(known,
             "ondrel-rig-host " + public_key(root_ / "host_key.pub") + "\n" + "ondrel-rig-changed " +
                 public_key(root_ / "other_host_key.pub") + "\n",
             fs::perms(0600));
  fs::path key = root_ / "client_key";
  // Each further section differs from the working host in a single argument, so a test sees one
  // cause of failure: kWrongKey changes the key file, kChangedKey the key alias, kRefused the
  // port. The ".invalid" domain is reserved and does not resolve.
  std::string client = host_block(std::string(kAlias) + " " + kAltAlias, "127.0.0.1", port, user_, key,
                                  "ondrel-rig-host", known) +
                       host_block(kWrongKey, "127.0.0.1", port, user_, root_ / "wrong_key", "ondrel-rig-host", known) +
                       host_block(kChangedKey, "127.0.0.1", port, user_, key, "ondrel-rig-changed", known) +
                       host_block(kRefused, "127.0.0.1", refused, user_, key, "ondrel-rig-host", known) +
                       host_block(kSilent, "127.0.0.1", silent_port, user_, key, "ondrel-rig-host", known) +
                       host_block(kNowhere, "ondrel-rig.invalid", port, user_, key, "ondrel-rig-host", known) +
                       host_block(kUnknownKey, "127.0.0.1", port, user_, key, "ondrel-rig-unknown", known) +
                       host_block(kNoKey, "127.0.0.1", port, user_, root_ / "no_such_key", "ondrel-rig-host", known) +
                       host_block(kTwoFactor, "127.0.0.1", two_factor_port_, user_, key, "ondrel-rig-host", known) +
                       host_block(kPasswordOnly, "127.0.0.1", password_port_, user_, key, "ondrel-rig-host", known) +
                       host_block(kTenSessions, "127.0.0.1", ten_sessions_port_, user_, key, "ondrel-rig-host", known);
  write_file(config_, client, fs::perms(0600));
  return true;
}

// Undoes what was set up and marks it as gone, so it works on a half-started rig and can be called
// twice. The folder goes last, because closing the connections needs the configuration and sockets
// inside it.
void SshRig::stop() {
  // Close every shared connection the tests opened, then the server.
  std::error_code ec;
  // config_ is still empty when start() gave up before making its folders.
  if (!config_.empty() && fs::is_directory(data_ / "ssh", ec)) {
    for (const auto& entry : fs::directory_iterator(data_ / "ssh", ec)) {
      // "-O exit" reaches the master through the socket in ControlPath. ssh still wants a host
      // name, so kAlias serves for every entry, and the limit covers a socket that no longer
      // answers.
      process::RunOptions opts;
      opts.time_limit = std::chrono::seconds(10);
      (void)process::run(process::Command::argv("ssh", {"-F", config_.string(), "-o",
                                                        "ControlPath=" + entry.path().string(), "-O", "exit", kAlias}),
                         opts);
    }
  }
  if (sshd_) {
    // Each connection's server process has a session of its own, out of
    // the listener's group: ended first, it ends the client's shared
    // connection with it (a test with a data folder of its own leaves its
    // masters, which would wait the ten minutes they persist).
    const std::string pid = std::to_string(sshd_->pid());
    // Linux lists the direct children here as pids separated by spaces. If the file cannot be
    // opened, the loop runs zero times.
    std::ifstream connections("/proc/" + pid + "/task/" + pid + "/children");
    for (pid_t connection; connections >> connection;) ::kill(connection, SIGTERM);
    sshd_->kill_group(SIGTERM);
    // Five seconds to end on request, then SIGKILL, which cannot be ignored; the wait() after it
    // collects the process.
    if (!sshd_->wait_for(std::chrono::seconds(5))) {
      sshd_->kill_group(SIGKILL);
      sshd_->wait();
    }
    sshd_.reset();
  }
  if (silent_fd_ >= 0) ::close(silent_fd_);
  silent_fd_ = -1;
  if (refused_fd_ >= 0) ::close(refused_fd_);
  refused_fd_ = -1;
  box_.reset();
}

}  // namespace ondrel::testing
