// A real OpenSSH server for the remote tests: started once on first use on
// 127.0.0.1 at a free port (and two more ports with other login methods),
// with its own host keys (ED25519, ECDSA and RSA), a test user (the account
// "ondrel-rig" when running as root, else the current user) whose HOME is a
// private folder of this rig (bash, tmux, git and python3 come from the
// system), a client
// key pair, a pre-filled known_hosts file and an ssh configuration file with
// the aliases below. The person's ~/.ssh is never read or written: every ssh
// child of the code under test gets the rig's file through
// set_ssh_config_file. Stopped (its masters closed, the server ended, its
// folder removed) when the test program ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

class SshRig {
 public:
  // The started rig, or nullptr when it cannot be started here (`why` tells
  // why). Also points the remote code at the rig (see use()).
  static SshRig* get(std::string* why = nullptr);

  // Records the rig's data folder and ssh configuration file for the remote
  // code; tests that change either call it again.
  void use() const;

  // Aliases of the rig's configuration file.
  static constexpr const char* kAlias = "rig";                  // the working host
  static constexpr const char* kAltAlias = "rig-alt";           // the same host, another alias
  static constexpr const char* kWrongKey = "rig-wrongkey";      // a key the server does not accept
  static constexpr const char* kChangedKey = "rig-changedkey";  // known_hosts holds another key
  static constexpr const char* kRefused = "rig-refused";        // nothing listens there
  static constexpr const char* kSilent = "rig-silent";          // accepts, never answers
  static constexpr const char* kNowhere = "rig-nowhere";        // a name that does not resolve
  static constexpr const char* kUnknownKey = "rig-unknownkey";  // known_hosts holds no key for it
  static constexpr const char* kNoKey = "rig-nokey";            // no key to offer
  static constexpr const char* kTwoFactor = "rig-2fa";          // key, then a password on every login
  static constexpr const char* kPasswordOnly = "rig-password";  // passwords only
  static constexpr const char* kTenSessions = "rig-ten";        // sshd's default of 10 sessions per connection

  const std::string& user() const { return user_; }
  // The server's port on 127.0.0.1.
  int port() const { return port_; }
  // Ports of the same server that ask for a key and then a password, and
  // for a password only (AuthenticationMethods).
  int two_factor_port() const { return two_factor_port_; }
  int password_port() const { return password_port_; }
  // The client key the server accepts, and the known_hosts file that holds
  // the server's key as "ondrel-rig-host" (HostKeyAlias).
  std::filesystem::path client_key() const { return root_ / "client_key"; }
  std::filesystem::path known_hosts() const { return root_ / "known_hosts"; }
  // The test user's home folder, links resolved.
  const std::string& home() const { return home_; }
  // A folder of this run below ~/src on the host ("src/<name>").
  const std::string& scratch() const { return scratch_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& config_file() const { return config_; }

  // Runs a bash script directly as the test user (not over ssh), with HOME
  // set to the test home: for preparing and inspecting the host side.
  // Answers standard output; fails the test when the script fails.
  std::string host_bash(const std::string& script) const;

  void stop();

 private:
  bool start(std::string& why);

  std::optional<Sandbox> box_;
  std::string user_, home_, tmux_dir_, scratch_;
  std::filesystem::path root_, data_, config_;
  std::optional<process::Child> sshd_;
  int silent_fd_ = -1;
  int refused_fd_ = -1;
  int port_ = -1;
  int two_factor_port_ = -1;
  int password_port_ = -1;
  int ten_sessions_port_ = -1;
  bool as_root_ = false;
};

// Points ssh at the configuration `file` for the scope; then back at the
// rig, or at no file when there is none.
struct SshConfigFor {
  explicit SshConfigFor(const std::string& file);
  ~SshConfigFor();
  SshConfigFor(const SshConfigFor&) = delete;
  SshConfigFor& operator=(const SshConfigFor&) = delete;
};

}  // namespace ondrel::testing

// Skips the test when no rig can be started on this machine.
#define ONDREL_REQUIRE_SSH_RIG(var)                       \
  std::string var##_why;                                  \
  auto* var = ::ondrel::testing::SshRig::get(&var##_why); \
  if (!var) GTEST_SKIP() << "no ssh test server: " << var##_why
