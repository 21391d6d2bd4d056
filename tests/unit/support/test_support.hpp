// Fakes shared by the unit tests.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"

namespace ondrel::testing {

// Sets or unsets a variable for one scope.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

class FakeWindow : public WindowHandle {
 public:
  std::string label() const override { return "main"; }
  void show() override { ++shows; }
  void set_ground(uint8_t r, uint8_t g, uint8_t b) override { ground = {r, g, b}; }
  void set_title(const std::string& t) override { title = t; }
  std::string set_badge(uint32_t c) override {
    badge = c;
    return {};
  }
  int shows = 0;
  std::vector<uint8_t> ground;
  std::string title;
  uint32_t badge = 0;
};

class FakeApp : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), payload);
  }
  void post_main(std::function<void()> fn) override { fn(); }
  WindowHandle* window(std::string_view label) override { return label == "main" ? &main : nullptr; }
  void quit(int status) override { quit_status = status; }
  void restart() override { ++restarts; }

  FakeWindow main;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  int quit_status = -1;
  int restarts = 0;
};

}  // namespace ondrel::testing
