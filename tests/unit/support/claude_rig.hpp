// The Claude Code test rig (tests/claude) for C++ tests: the scripted model
// on 127.0.0.1 and a HOME whose login shell runs the real claude against
// it, made by `tests/claude/rig.py serve` running as a child process. The
// script is JSON text, a list of model turns (tests/claude/model_server.py
// tells their forms); the log has one JSON line per request the model got.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {

class ClaudeRig {
 public:
  static constexpr std::string_view kNotInstalled = "Claude Code is not installed (scripts/setup.sh installs it)";

  // Starts the rig in `folder` (which it fills: home/, rig.json, the log),
  // marking `trusted` folders trusted. The error says why it could not
  // start (kNotInstalled when claude is missing).
  static std::expected<std::unique_ptr<ClaudeRig>, std::string> start(
      const std::filesystem::path& folder, std::string_view script,
      const std::vector<std::filesystem::path>& trusted = {}) {
    auto script_file = folder / "script.json";
    write_text(script_file, script);
    std::vector<std::string> args{std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/claude/rig.py", "serve",
                                  script_file.string(), folder.string()};
    for (const auto& t : trusted) args.insert(args.end(), {"--trust", t.string()});
    auto child = process::spawn(process::Command::argv("python3", std::move(args)), process::Stdio::Null,
                                process::Stdio::Null, process::Stdio::Inherit);
    if (!child) return std::unexpected("the rig did not start: " + child.error().sentence);
    std::unique_ptr<ClaudeRig> rig(new ClaudeRig(std::move(*child)));
    // Python starts slowly on some machines: generous, and ends early when
    // the rig fails.
    bool ended = false;
    const bool ready = ondrel::testing::eventually(
        [&] {
          if (std::filesystem::exists(folder / "rig.json")) return true;
          auto state = rig->child_.try_wait();
          return ended = !state || *state;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (ended) return std::unexpected("the rig ended before it was ready");
    if (!ready) return std::unexpected("the rig was not ready within 60 s");
    auto info = json::parse(read_text(folder / "rig.json"));
    if (!info) return std::unexpected("the rig wrote an unreadable rig.json: " + info.error());
    rig->port_ = (*info)["port"].get<int>();
    rig->home_ = (*info)["home"].get<std::string>();
    rig->log_ = (*info)["log"].get<std::string>();
    if ((*info)["claude"].is_null()) return std::unexpected(std::string(kNotInstalled));
    rig->claude_ = (*info)["claude"].get<std::string>();
    return rig;
  }

  ~ClaudeRig() {
    child_.kill_group(SIGTERM);
    if (!child_.wait_for(std::chrono::seconds(10))) child_.kill_group(SIGKILL);
  }
  ClaudeRig(const ClaudeRig&) = delete;
  ClaudeRig& operator=(const ClaudeRig&) = delete;

  int port() const { return port_; }
  // The HOME to give the program under test (or a login shell).
  const std::filesystem::path& home() const { return home_; }
  // One JSON line per request the model got ("kind", "turn", "body", ...).
  const std::filesystem::path& log() const { return log_; }
  // The real claude program.
  const std::string& claude() const { return claude_; }

 private:
  explicit ClaudeRig(process::Child child) : child_(std::move(child)) {}

  process::Child child_;
  int port_ = -1;
  std::filesystem::path home_, log_;
  std::string claude_;
};

}  // namespace ondrel::testing

// Starts a rig in `folder` playing `script` into `var`; skips the test when
// Claude Code is not installed, fails it when the rig does not start.
#define ONDREL_START_CLAUDE_RIG(var, folder, script)                                          \
  auto var##_started = ::ondrel::testing::ClaudeRig::start(folder, script);                   \
  if (!var##_started && var##_started.error() == ::ondrel::testing::ClaudeRig::kNotInstalled) \
    GTEST_SKIP() << var##_started.error();                                                    \
  ASSERT_TRUE(var##_started) << var##_started.error();                                        \
  auto& var = *var##_started
