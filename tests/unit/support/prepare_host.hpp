// Helpers for the tests that prepare the rig's host: a loopback download
// server (tests/downloads/download_server.py) serving a folder of files, an
// emitter that collects "remote-setup" records, and an ssh on the host that
// reads its files from $HOME (the rig's home is not the account's passwd
// home, which OpenSSH would read otherwise).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "features/remote_setup/jobs.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {

class DownloadServer {
 public:
  // Serves the files below `root`; `no_length` leaves Content-Length out.
  explicit DownloadServer(const std::filesystem::path& root, bool no_length = false) : log_(root / ".requests") {
    std::vector<std::string> args = {std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/downloads/download_server.py",
                                     "--root", root.string(), "--log", log_.string()};
    if (no_length) args.push_back("--no-length");
    auto child = process::spawn(process::Command::argv("python3", args), process::Stdio::Null, process::Stdio::Pipe,
                                process::Stdio::Inherit);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    std::string first = process::read_pipe_to_end(std::move(child_->stdout_pipe()));
    port_ = std::atoi(first.c_str());
    EXPECT_GT(port_, 0) << "the download server did not start";
  }
  ~DownloadServer() {
    if (child_) {
      child_->kill_group(SIGTERM);
      child_->wait();
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines so far ("GET /path").
  std::string requests() const { return read_text(log_); }

 private:
  std::filesystem::path log_;
  std::optional<process::Child> child_;
  int port_ = 0;
};

struct CollectedEvents {
  std::mutex mu;
  std::vector<SetupProgress> list;
  SetupEmitter emitter() {
    return [this](const SetupProgress& p) {
      std::lock_guard lk(mu);
      list.push_back(p);
    };
  }
  std::vector<SetupProgress> of(std::string_view kind) {
    std::lock_guard lk(mu);
    std::vector<SetupProgress> out;
    for (const auto& e : list)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

// Puts an ssh in ~/.local/bin on the rig's host (first on every host
// script's PATH) that takes its configuration, known hosts and keys from
// $HOME/.ssh.
inline void host_ssh_reads_home(const SshRig& rig) {
  rig.host_bash(R"SH(mkdir -p ~/.local/bin ~/.ssh && chmod 700 ~/.ssh
cat > ~/.local/bin/ssh <<'EOF2'
#!/bin/bash
conf=()
[ -e "$HOME/.ssh/config" ] && conf=(-F "$HOME/.ssh/config")
exec /usr/bin/ssh "${conf[@]}" -o UserKnownHostsFile="$HOME/.ssh/known_hosts" -o IdentityFile="$HOME/.ssh/id_ed25519" "$@"
EOF2
chmod 755 ~/.local/bin/ssh
rm -f ~/.local/share/reror-oradod/path.env
)SH");
}

}  // namespace ondrel::testing
