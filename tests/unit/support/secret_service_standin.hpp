// The scripted Secret Service of standins/secret_service on the tests'
// private session bus, under a bus name of its own: while one lives,
// SECRET_SERVICE_BUS_NAME sends the keyring client to it instead of GNOME
// Keyring. Its keyring comes from a state document; its calls and its
// keyring after each change can be read back.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {

inline const char* const kStandinPython = "/usr/bin/python3";

// Whether the stand-in can run here: the private bus, and python3 with its
// GObject bindings and the cryptography package.
inline bool secret_service_standin_runs() {
  static const bool runs = [] {
    if (!private_keyring()) return false;
    auto r = process::run(process::Command::argv(kStandinPython, {"-c", "import gi, cryptography"}),
                          {.time_limit = std::chrono::seconds(30)});
    return r && r->success();
  }();
  return runs;
}

class SecretServiceStandin {
 public:
  explicit SecretServiceStandin(const Json& state) {
    static std::atomic<int> counter{0};
    name_ = "org.ondrel.test.Secrets.p" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    box_.write("state.json", state.dump());
    process::Command cmd = process::Command::argv(
        kStandinPython, {std::string(ONDREL_TEST_SOURCE_DIR) + "/standins/secret_service/secret_service.py", "--name",
                         name_, "--state", box_.path("state.json").string(), "--log", box_.path("log.jsonl").string(),
                         "--dump", box_.path("dump.json").string()});
    auto child = process::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Inherit);
    if (!child) return;
    child_.emplace(std::move(*child));
    // "ready" once the stand-in owns its name.
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    ready_ = line == "ready";
    box_.set_env("SECRET_SERVICE_BUS_NAME", name_);
  }
  ~SecretServiceStandin() {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
  }
  SecretServiceStandin(const SecretServiceStandin&) = delete;
  SecretServiceStandin& operator=(const SecretServiceStandin&) = delete;

  bool ready() const { return ready_; }

  // The calls so far, one object each ({"call": method, ...}).
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(box_.path("log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
  std::vector<Json> calls(std::string_view method) const {
    std::vector<Json> out;
    for (auto& c : calls())
      if (c.value("call", "") == method) out.push_back(c);
    return out;
  }
  // The keyring now: {"collections": [{label, alias, locked, items: [{label,
  // attributes, secret, locked}]}]}.
  Json keyring() const { return json::parse(box_.read("dump.json")).value_or(Json()); }

 private:
  Sandbox box_;
  std::string name_;
  std::optional<process::Child> child_;
  bool ready_ = false;
};

}  // namespace ondrel::testing
