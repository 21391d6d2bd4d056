// Fakes shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_api/app_handle.hpp"

namespace ondrel::testing {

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
  // Every event of the table must read as its entry's type: a payload
  // written as JSON that drifts from its record fails the test that sent it.
  void emit(std::string_view event, const Json& payload) override {
    if (auto entry = find_event(event))
      if (auto why = entry->misfit(payload)) ADD_FAILURE() << "the \"" << event << "\" event does not read: " << *why;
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

// The payloads of the events `app` was sent under `name`, in order.
inline std::vector<Json> events_named(FakeApp& app, const std::string& name) {
  std::lock_guard lk(app.mu);
  std::vector<Json> out;
  for (const auto& [n, p] : app.events)
    if (n == name) out.push_back(p);
  return out;
}

}  // namespace ondrel::testing
